/*
 * Runs the update client's window: the constructor builds the components, applies the deployment
 * file, removes leftovers and opens the server link, and the first timer tick after showing runs
 * one update cycle. HasNewerVersion compares tbVersionControl's Version with the one in Config.cds
 * and, when they are equal, starts Velkaro.exe. Otherwise checkRelease (trust only) checks the row
 * and sets release_, which DownloadAndExecute uses to check the downloaded bytes before it keeps
 * the old program as .prev and writes the new one. If the new program does not start or fails its
 * start check, restorePrevious copies .prev back and restores the recorded version and Seq.
 */
#include "updater/uVersionControl.h"

#include "config/libConfigManager.h"
#include "core/ErrorDisplay.h"
#include "core/Exceptions.h"
#include "core/FileBytes.h"
#include "core/LateBound.h"
#include "data/ClientDataSet.h"
#include "data/Field.h"
#include "data/Provider.h"
#include "inhouse/Streamer.h"
#include "inhouse/libAppServerUNI.h"
#include "mysql/components/MySQLUniProvider.h"
#include "mysql/components/UniConnection.h"
#include "mysql/components/UniQuery.h"
#include "platform/AppPaths.h"
#include "platform/AtomicFile.h"
#include "platform/Launcher.h"
#include "platform/MessageDisplay.h"
#include "remote/SocketConnection.h"
#include "updater/DeploymentSettings.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QLabel>
#include <QProgressBar>
#include <QRegularExpression>
#include <QScreen>
#include <QShowEvent>
#include <QTimer>

#include <algorithm>
#include <optional>

namespace velkaro {

namespace {

// The client program's file name in the executable's folder; the .prev copy and the download files
// take their names from it.
const QString ClientProgram = QStringLiteral("Velkaro.exe");
// Section and keys in Config.cds: the installed version, the last accepted Seq (written only with
// a trusted key) and the version whose start check failed (written only by restorePrevious).
const QString VersionSection = QStringLiteral("ClientVersion");
const QString VersionKey = QStringLiteral("Velkaro");
const QString SeqKey = QStringLiteral("VelkaroSeq");
const QString FailedKey = QStringLiteral("VelkaroFailed");
const QString PreviousSuffix = QStringLiteral(".prev");
// "Velkaro.exe.download-XXXXXX": the program while it arrives.
const QString DownloadInfix = QStringLiteral(".download-");
// The program name put into the release manifest that checkRelease verifies.
const QString ProgramName = QStringLiteral("Velkaro");

// Replaces To with a copy of From, in pieces, so that memory stays flat
// whatever the program's size; the system's reason on failure, else empty.
QString copyWhole(const QString& from, const QString& to)
{
    QFile source(from);
    if (!source.open(QIODevice::ReadOnly))
        return source.errorString();
    // AtomicFile writes into "<to>.XXXXXX" and only Commit puts it in place as To, so a failure
    // before Commit leaves To as it was.
    platform::AtomicFile target(to);
    if (!target.Open() || !target.WriteFrom(source) || !target.Commit())
        return target.ErrorString();
    return QString();
}

// Raised by checkRelease before the download and by checkProgram before anything is written at
// AppPath.
[[noreturn]] void refuse(const QString& what)
{
    throw EUntrustedRelease(QStringLiteral("The release in tbVersionControl was refused: %1. Nothing was downloaded, "
                                           "written or started.")
                                .arg(what));
}

// A whole number of at most 18 digits, no sign: what a Size or Seq column holds.
std::optional<qint64> wholeNumber(const QString& text)
{
    // Example: "42" gives 42, while "", "-5" and a 19-digit text give nullopt. At most 18 digits
    // keeps the value below qint64's maximum, so toLongLong cannot overflow.
    if (text.isEmpty() || text.size() > 18)
        return std::nullopt;
    for (const QChar c : text) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
    }
    return text.toLongLong();
}

QFont tahoma(int pixelHeight)
{
    QFont font(QStringLiteral("Tahoma"));
    font.setPixelSize(pixelHeight);
    return font;
}

} // namespace

TfrmVersionControl::TfrmVersionControl(const QString& deploymentFile)
    : QWidget(nullptr,
        Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
            | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint)
{
    createComponents();
    // An empty path skips the file and leaves deployment_ at its defaults: no trusted key and no
    // start check.
    if (!deploymentFile.isEmpty())
        deployment_ = ApplyDeploymentSettings(this, deploymentFile);
    // Runs before Socket1 connects and before any download of this run, since its pattern also
    // matches the download files this run creates.
    removeLeftovers();
    // The program arrives straight into a file beside Velkaro.exe, which a
    // rename then makes the program: memory stays flat whatever its size,
    // and a trusted release is hashed on the way in.
    TReplyFiles replyFiles {platform::ExecutableFolder(), ClientProgram + DownloadInfix};
    // Hashing on arrival lets checkProgram take the file's SHA-256 without reading the program
    // again.
    if (Trusted())
        replyFiles.Hashing = TFileBytes::Hashing::Sha256;
    Socket1->SetReplyFiles(replyFiles);
    // Only now, with the deployment settings and reply files in place, does Socket1 connect.
    loaded();

    // Centres the window on the primary screen; with no screen it stays where Qt puts it.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->geometry().center() - rect().center());
}

// Each component gets a name; cdsAnyPropose finds its provider by that name, and the deployment
// file finds the components it sets in the same way.
void TfrmVersionControl::createComponents()
{
    setObjectName(QStringLiteral("frmVersionControl"));
    setWindowTitle(QStringLiteral("Velkaro Updater"));
    setFont(tahoma(11));
    setFixedSize(825, 113);
    setAttribute(Qt::WA_DeleteOnClose); // closing frees the window, which ends the program

    lbStatus = new QLabel(this);
    lbStatus->setObjectName(QStringLiteral("lbStatus"));
    lbStatus->setGeometry(8, 32, 809, 45);
    lbStatus->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    lbStatus->setFont(tahoma(37));
    QPalette palette = lbStatus->palette();
    palette.setColor(QPalette::WindowText, Qt::blue);
    lbStatus->setPalette(palette);
    lbStatus->setText(status::Checking);

    pbDownload = new QProgressBar(this);
    pbDownload->setObjectName(QStringLiteral("pbDownload"));
    pbDownload->setGeometry(8, 82, 809, 24);
    pbDownload->setFont(tahoma(11));
    // Tenths of a percent: showDownloadProgress sets the permille of the reply that has arrived.
    pbDownload->setRange(0, 1000);
    pbDownload->setTextVisible(true);
    pbDownload->hide();

    MySQLUniProvider1 = new TMySQLUniProvider(this);
    MySQLUniProvider1->SetName(QStringLiteral("MySQLUniProvider1"));

    // The port stays 0: the MySQL default, 3306.
    uniConnDataCenter = new TUniConnection(this);
    uniConnDataCenter->SetName(QStringLiteral("uniConnDataCenter"));
    uniConnDataCenter->SetProviderName(QStringLiteral("MySQL"));
    uniConnDataCenter->SetDatabase(QStringLiteral("VelkaroDB"));
    // A SpecificOptions line in the deployment file replaces this list as a whole.
    uniConnDataCenter->SetSpecificOptions({QStringLiteral("MySQL.UseUnicode=True")});
    uniConnDataCenter->SetUsername(QStringLiteral("sa"));
    uniConnDataCenter->SetPassword(QStringLiteral("plovexirquan"));
    uniConnDataCenter->SetServer(QStringLiteral("127.0.0.1"));

    qryAnyPropose = new TUniQuery(this);
    qryAnyPropose->SetName(QStringLiteral("qryAnyPropose"));
    qryAnyPropose->SetConnection(uniConnDataCenter);

    dspAnyPropose = new TDataSetProvider(this);
    dspAnyPropose->SetName(QStringLiteral("dspAnyPropose"));
    dspAnyPropose->SetDataSet(qryAnyPropose);
    dspAnyPropose->SetOptions(poAllowCommandText | poUseQuoteChar);
    // Requests from cdsAnyPropose go through ObjAppServerUNI's central handler rather than
    // straight to the query.
    dspAnyPropose->OnDataRequest
        = [this](TDataSetProvider* sender, const Variant& input) { return dspAnyProposeDataRequest(sender, input); };

    cdsAnyPropose = new TClientDataSet(this);
    cdsAnyPropose->SetName(QStringLiteral("cdsAnyPropose"));
    cdsAnyPropose->SetProviderName(QStringLiteral("dspAnyPropose"));

    cdsConfig = new TClientDataSet(this);
    cdsConfig->SetName(QStringLiteral("cdsConfig"));
    // ObjConfigManager reads and writes the recorded version, Seq and failed version in
    // Config.cds, and removeLeftovers deletes this file's interrupted writes.
    cdsConfig->SetFileName(QStringLiteral("Config.cds"));
    cdsConfig->SetIndexFieldNames(QStringLiteral("Section;Key"));

    // Connected at load: the link opens once every component has its
    // settings, the deployment file's included.
    Socket1 = new TSocketConnection(this);
    // BeginLoading holds SetConnected(true) until EndLoading in loaded(), so a Host, Address or
    // Port from the deployment file is in place before the link opens.
    Socket1->BeginLoading();
    Socket1->SetName(QStringLiteral("Socket1"));
    Socket1->SetServerName(QStringLiteral("VelkaroAS.VelkaroDM"));
    Socket1->SetHost(QStringLiteral("127.0.0.1"));
    Socket1->SetPort(216);
    Socket1->SetConnected(true);

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    // Fires once, one second after the window is shown, so the cycle starts after the window has
    // appeared.
    Timer1->setSingleShot(true);
    Timer1->setInterval(1000);
    connect(Timer1, &QTimer::timeout, this, &TfrmVersionControl::Timer1Timer);
}

void TfrmVersionControl::loaded()
{
    // Socket1 connects; the database connection waits for the query's first
    // open.
    EndLoading(this);
}

TfrmVersionControl::~TfrmVersionControl()
{
    // The database session ends first (COM_QUIT), then the remote object goes.
    uniConnDataCenter->Disconnect();
    Socket1->Close();
}

void TfrmVersionControl::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Spontaneous shows come from the window system, for example when a minimised window is
    // restored; only a show by the program itself starts the timer.
    if (!event->spontaneous())
        FormShow();
}

void TfrmVersionControl::FormShow()
{
    Timer1->start();
}

// The cycle runs inside the timer handler and blocks the event loop, so the text is painted and
// pending events are handled at once; otherwise the new text would only appear after the cycle
// returns.
void TfrmVersionControl::setStatus(const QString& text)
{
    lbStatus->setText(text);
    lbStatus->repaint();
    QCoreApplication::processEvents();
}

void TfrmVersionControl::showDownloadProgress(qint64 arrived, qint64 size)
{
    // A reply that announces no size shows no bar rather than dividing by zero.
    if (size <= 0)
        return;
    constexpr double MiB = 1024.0 * 1024.0;
    // Example: 3,145,728 of 10,485,760 bytes gives 300 permille, shown as "30% (3.0 of 10.0 MiB)".
    // The clamp holds the bar at 1000 if more arrives than was announced.
    const int permille = int(std::clamp<qint64>(arrived * 1000 / size, 0, 1000));
    pbDownload->setValue(permille);
    pbDownload->setFormat(QStringLiteral("%1% (%2 of %3 MiB)")
                              .arg(permille / 10)
                              .arg(double(arrived) / MiB, 0, 'f', 1)
                              .arg(double(size) / MiB, 0, 'f', 1));
    pbDownload->show();
    // Painted at once, because the download blocks the event loop while it runs.
    pbDownload->repaint();
}

void TfrmVersionControl::Timer1Timer()
{
    Timer1->stop();
    try {
        setStatus(status::Checking);
        // A finished cycle closes the window, which WA_DeleteOnClose frees, ending the program;
        // after an error the window stays open behind the message.
        HasNewerVersion();
    } catch (const std::exception& e) {
        // The timer's handler hands every error to the default error display.
        ShowErrorBox(e);
    }
}

void TfrmVersionControl::HasNewerVersion()
{
    // The query text reaches the provider through DataRequest, and only the current record's
    // Version is read; under trust, checkRelease refuses a table with no row.
    cdsAnyPropose->SetData(cdsAnyPropose->DataRequest(Variant(QStringLiteral("Select * From tbVersionControl"))));
    vLastVersion = cdsAnyPropose->FieldByName(QStringLiteral("Version"))->AsString();

    // Loads Config.cds and, on a workstation without a recorded Version, writes "0", so that any
    // published version other than "0" counts as new.
    CheckHasVersionConfig();
    const QString local = ObjConfigManager->GetConfigValue(cdsConfig, VersionSection, VersionKey);
    const QString appPath = platform::ExecutableFolder() + ClientProgram;
    // A version whose start failed the start check is not taken again; the
    // next published version is.
    const bool failedBefore = deployment_.StartCheckSeconds > 0
        && ObjConfigManager->GetConfigValue(cdsConfig, VersionSection, FailedKey) == vLastVersion
        && !vLastVersion.isEmpty();
    if (vLastVersion == local || failedBefore) {
        platform::Programs().Open(appPath); // a failed start is not reported
        close();
        return;
    }
    // Read before checkRelease and the download replace it, so that restorePrevious can put back
    // the Seq that belongs to the kept program.
    const QString previousSeq
        = Trusted() ? ObjConfigManager->GetConfigValue(cdsConfig, VersionSection, SeqKey) : QString();
    // Throws EUntrustedRelease before any download, and on success sets release_ for checkProgram
    // and for the Seq record.
    if (Trusted())
        checkRelease(local);
    setStatus(status::Updating);
    DownloadAndExecute(appPath);
    // Only Started closes the window; Failed (the start check saw a failure) or any other outcome
    // goes to restorePrevious.
    const platform::StartOutcome started = platform::Programs().StartWatched(appPath, deployment_.StartCheckSeconds);
    if (started == platform::StartOutcome::Started) {
        close();
        return;
    }
    restorePrevious(appPath, local, previousSeq, started == platform::StartOutcome::Failed);
}

void TfrmVersionControl::restorePrevious(
    const QString& appPath, const QString& previousVersion, const QString& previousSeq, bool failedCheck)
{
    const QString kept = appPath + PreviousSuffix;
    const QString how = failedCheck
        ? QStringLiteral("ended with a failure within %1 seconds of its start").arg(deployment_.StartCheckSeconds)
        : QStringLiteral("could not be started");
    // A .prev exists only where keepPrevious found a program at AppPath; without it the new
    // program stays, and the error says why it was not replaced.
    if (!QFileInfo::exists(kept))
        throw Exception(QStringLiteral("The new \"%1\" (version %2) %3, and there is no previous program to go back to")
                            .arg(ClientProgram, vLastVersion, how));
    // Copied rather than renamed, so .prev stays in place for a later failure.
    const QString failed = copyWhole(kept, appPath);
    if (!failed.isEmpty())
        throw EFCreateError(QString::fromLatin1(msg::FCreateError).arg(appPath, failed));
    // With the old version recorded again, the next run sees the published version as new; when
    // the start check failed, failedBefore then keeps that version from being taken.
    ObjConfigManager->SetConfigValue(cdsConfig, VersionSection, VersionKey, previousVersion);
    if (Trusted())
        ObjConfigManager->SetConfigValue(cdsConfig, VersionSection, SeqKey, previousSeq);
    if (failedCheck)
        ObjConfigManager->SetConfigValue(cdsConfig, VersionSection, FailedKey, vLastVersion);

    const QString told = QStringLiteral("The new \"%1\" (version %2) %3. The previous program (version %4) was put "
                                        "back and is started instead.")
                             .arg(ClientProgram, vLastVersion, how, previousVersion);
    platform::Messages().Show(
        QApplication::applicationName(), told, platform::MessageIcon::Warning, platform::MessageButtons::Ok);
    // Open's result is not checked, just as when the versions are equal.
    platform::Programs().Open(appPath);
    close();
}

void TfrmVersionControl::CheckHasVersionConfig()
{
    // The default Version "0" is written only into a configuration that loaded.
    if (!ObjConfigManager->LoadConfiguration(cdsConfig))
        return;
    if (ObjConfigManager->GetConfigValue(cdsConfig, VersionSection, VersionKey).isEmpty())
        ObjConfigManager->SetConfigValue(cdsConfig, VersionSection, VersionKey, QStringLiteral("0"));
}

void TfrmVersionControl::DownloadAndExecute(const QString& AppPath)
{
    // Built once: a method call named DownloadUpdate with one argument of the varUStrArg kind.
    static const QByteArray downloadUpdate
        = MakeCallDesc(DispatchKind::Method, QByteArray(1, char(varUStrArg)), QByteArrayLiteral("DownloadUpdate"));
    const QString programName = QStringLiteral("Velkaro");
    // Socket1's object as it is now: Null once the link has dropped, and
    // then the call fails ("Invalid variant operation").
    Socket1->OnReplyProgress = [this](qint64 arrived, qint64 size) { showDownloadProgress(arrived, size); };
    struct ProgressOff {
        TfrmVersionControl& form;
        ~ProgressOff()
        {
            form.Socket1->OnReplyProgress = nullptr;
            form.pbDownload->hide();
        }
    } progressOff {*this};
    Variant answer;
    try {
        answer = DispatchInvoke(Socket1->AppServer(), downloadUpdate, {CallArg(programName)});
    } catch (const EWriteError& e) {
        // The program arrives into a file beside it: a full disk says so.
        throw EWriteError(QStringLiteral("%1 (writing \"%2\")").arg(e.Message(), AppPath));
    }

    // Only a program replaces the program: anything but a non-empty byte
    // vector would leave a broken or empty Velkaro.exe behind.
    const bool isProgram = answer.VType() == (varArray | varByte) && answer.Array()->DimCount() == 1
        && answer.Array()->ElementCount() > 0;
    // Example: a Null answer (the link dropped) or a string is reported by its type name, and a
    // zero-length byte array as "an empty array".
    if (!isProgram) {
        throw EVariantError(QStringLiteral("The application server's answer to DownloadUpdate is not a program "
                                           "(expected bytes, got %1); \"%2\" was left unchanged")
                                .arg(answer.Array() != nullptr && answer.Array()->ElementCount() == 0
                                        ? QStringLiteral("an empty array")
                                        : Variant::TypeName(answer.VType()),
                                    AppPath));
    }
    // Checked before keepPrevious, so a refused download leaves both Velkaro.exe and
    // Velkaro.exe.prev as they were.
    if (Trusted())
        checkProgram(*answer.Array());
    // A failure to keep the old program throws before Velkaro.exe is touched.
    keepPrevious(AppPath);
    try {
        Convert->VariantToFile(AppPath, answer);
    } catch (const EWriteError& e) {
        // A full disk must say which file it could not write.
        throw EWriteError(QStringLiteral("%1 (writing \"%2\")").arg(e.Message(), AppPath));
    }
    // The version before the Seq: a run cut off between the two finds the
    // versions equal and takes nothing, rather than refusing this Seq.
    ObjConfigManager->SetConfigValue(cdsConfig, VersionSection, VersionKey, vLastVersion);
    // Only with a trusted key: release_ holds the Seq that checkRelease accepted.
    if (Trusted())
        ObjConfigManager->SetConfigValue(cdsConfig, VersionSection, SeqKey, QString::number(release_.Seq));
    setStatus(status::Done);
}

void TfrmVersionControl::checkRelease(const QString& local)
{
    // The checks run from no row, to missing columns, a NULL Version, empty values, non-numeric
    // Size or Seq, the signature and finally the recorded Seq, each refusing before any download.
    if (cdsAnyPropose->RecordCount() == 0)
        refuse(QStringLiteral("the table has no row, so there is no signed release"));
    QStringList missing;
    for (const char* column : {"Size", "Sha256", "Seq", "Signature"}) {
        if (cdsAnyPropose->FindField(QLatin1String(column)) == nullptr)
            missing.append(QLatin1String(column));
    }
    if (!missing.isEmpty())
        refuse(QStringLiteral("the row lacks the columns %1 of a signed release").arg(missing.join(u", ")));
    // NULL and blank values both count as empty; the others are trimmed, so " 42 " reads as 42.
    const auto text = [this](const char* column) {
        const TField* field = cdsAnyPropose->FindField(QLatin1String(column));
        return field->IsNull() ? QString() : field->AsString().trimmed();
    };
    if (cdsAnyPropose->FieldByName(QStringLiteral("Version"))->IsNull())
        refuse(QStringLiteral("its Version is NULL"));
    QStringList empty;
    for (const char* column : {"Size", "Sha256", "Seq", "Signature"}) {
        if (text(column).isEmpty())
            empty.append(QLatin1String(column));
    }
    if (!empty.isEmpty())
        refuse(QStringLiteral("the row has no %1, so the release is not signed").arg(empty.join(u", ")));
    const auto size = wholeNumber(text("Size"));
    const auto seq = wholeNumber(text("Seq"));
    if (!size || !seq)
        refuse(QStringLiteral("Size \"%1\" or Seq \"%2\" is not a whole number").arg(text("Size"), text("Seq")));

    // Verify checks the row's Signature over this manifest with the deployment file's key; why
    // receives its reason for a refusal.
    TReleaseManifest release {ProgramName, vLastVersion, *seq, *size, text("Sha256")};
    QString why;
    if (release::Verify(release, text("Signature"), deployment_.TrustedKey, why) != release::Verdict::Valid)
        refuse(QStringLiteral("the signature of version %1 (Seq %2) does not verify with the trusted key: %3")
                   .arg(vLastVersion, QString::number(*seq), why));

    // The last Seq this workstation took; none yet on its first trusted run.
    const QString recorded = ObjConfigManager->GetConfigValue(cdsConfig, VersionSection, SeqKey);
    if (!recorded.isEmpty()) {
        const auto last = wholeNumber(recorded);
        if (!last)
            refuse(QStringLiteral("the recorded %1 \"%2\" in Config.cds is not a whole number").arg(SeqKey, recorded));
        // This runs only when the published and local versions differ. Example: with 7 recorded,
        // Seq 6 is refused as older, Seq 7 is refused as taken for another version, and Seq 8
        // passes.
        if (*seq < *last)
            refuse(QStringLiteral("Seq %1 of version %2 is older than Seq %3, the last release taken here")
                       .arg(QString::number(*seq), vLastVersion, recorded));
        if (*seq == *last && vLastVersion != local)
            refuse(QStringLiteral("Seq %1 was taken here for version %2, not for version %3")
                       .arg(recorded, local, vLastVersion));
    }
    // Stored only once every check has passed; checkProgram and the Seq record read it.
    release_ = release;
}

void TfrmVersionControl::checkProgram(const SafeArray& program) const
{
    // A download that arrived into a file is measured there, and one held in memory by its raw
    // bytes.
    const qint64 size = program.File() ? program.File()->Size() : program.RawData().size();
    if (size != release_.Size)
        refuse(QStringLiteral("the downloaded program has %1 bytes, the release %2; \"%3\" was left unchanged")
                   .arg(QString::number(size), QString::number(release_.Size), ClientProgram));
    // A program that arrived into a file was hashed on its way in.
    QString digest = program.File() ? program.File()->Sha256Hex() : QString();
    // Bytes held in memory carry no digest yet and are hashed here.
    if (digest.isEmpty())
        digest = release::Sha256Hex(program.RawData());
    if (digest != release_.Sha256)
        refuse(QStringLiteral("the downloaded program's SHA-256 is %1, the release's %2; \"%3\" was left unchanged")
                   .arg(digest, release_.Sha256, ClientProgram));
}

void TfrmVersionControl::keepPrevious(const QString& appPath)
{
    // Only a program is kept; whatever else stands there fails the write after.
    if (!QFileInfo(appPath).isFile())
        return;
    const QString kept = appPath + PreviousSuffix;
    // Copied rather than moved, so Velkaro.exe stays in place until VariantToFile replaces it;
    // AtomicFile replaces .prev as a whole.
    const QString failed = copyWhole(appPath, kept);
    if (!failed.isEmpty())
        throw EWriteError(
            QStringLiteral("%1: %2 (writing \"%3\")").arg(QString::fromLatin1(msg::WriteError), failed, kept));
}

void TfrmVersionControl::removeLeftovers()
{
    // AtomicFile names its temporary file "<target>.XXXXXX", and the program
    // arrives as "Velkaro.exe.download-XXXXXX"; one left behind means a run
    // was cut off before its rename.
    const QDir folder(platform::ExecutableFolder());
    // Example: "Velkaro.exe.a1B2c3", "Config.cds.Zx09ab" and "Velkaro.exe.download-Qw3rty" are
    // removed, while "Velkaro.exe.prev" itself does not match.
    static const QRegularExpression pattern(
        QStringLiteral("^(Velkaro\\.exe|Velkaro\\.exe\\.prev|Config\\.cds)\\.[A-Za-z0-9]{6}$"
                       "|^Velkaro\\.exe\\.download-[A-Za-z0-9]{6}$"));
    // Only files are listed, hidden ones included; directories with matching names stay.
    for (const QString& name : folder.entryList(QDir::Files | QDir::Hidden)) {
        if (pattern.match(name).hasMatch())
            QFile::remove(folder.filePath(name));
    }
}

// Every data request from cdsAnyPropose, including the query text from HasNewerVersion, goes to
// the central handler together with this window's query and provider.
Variant TfrmVersionControl::dspAnyProposeDataRequest(TDataSetProvider* /*Sender*/, const Variant& Input)
{
    return ObjAppServerUNI->CentralDataRequest(qryAnyPropose, dspAnyPropose, Input);
}

} // namespace velkaro
