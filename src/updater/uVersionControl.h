#pragma once
// The update client's window: a status line, the components of the version
// check and a one-shot timer whose first tick runs the update cycle.

#include "core/ReleaseManifest.h"
#include "core/Variant.h"
#include "updater/DeploymentSettings.h"

#include "platform/Errors.h"

#include <QString>
#include <QWidget>

class QLabel;
class QProgressBar;
class QTimer;

namespace velkaro {

class TClientDataSet;
class TDataSetProvider;
class TMySQLUniProvider;
class TSocketConnection;
class TUniConnection;
class TUniQuery;

namespace status {
inline const QString Checking = QStringLiteral("กำลังตรวจสอบเวอร์ชั่น");
inline const QString Updating = QStringLiteral("มีเวอร์ชั่นที่ใหม่กว่า กำลังทำการอัพเดตโปรแกรม");
inline const QString Done = QStringLiteral("อัพเดตเรียบร้อย กำลังเปิดโปรแกรม");
} // namespace status

class TfrmVersionControl : public QWidget {
    Q_OBJECT

public:
    // Creates the window, in this order:
    // 1. every component of the window description, with its compiled-in
    //    settings: lbStatus, MySQLUniProvider1, uniConnDataCenter,
    //    qryAnyPropose (on uniConnDataCenter), dspAnyPropose (on
    //    qryAnyPropose), cdsAnyPropose, cdsConfig, Socket1, Timer1; nothing
    //    is opened or connected yet;
    // 2. the deployment file (if DeploymentFile is not empty), which may set
    //    only the connection settings of uniConnDataCenter and Socket1
    //    (updater/DeploymentSettings.h);
    // 3. loaded: Socket1 (connected at load) opens the link to the
    //    application server and creates the remote object (its AppServer).
    //    The database connection stays closed until the version query first
    //    opens.
    // Raises when the deployment file is wrong or the application server
    // cannot be reached; the window is then gone.
    explicit TfrmVersionControl(const QString& deploymentFile);
    // Ends the database session (COM_QUIT), then closes the link: the
    // remote object is released (one asFreeObject) and the transport
    // thread ends.
    ~TfrmVersionControl() override;

    QLabel* lbStatus = nullptr;
    // Under the status line while the program downloads: percent and MiB of
    // the size the reply announces; hidden otherwise.
    QProgressBar* pbDownload = nullptr;
    TMySQLUniProvider* MySQLUniProvider1 = nullptr;
    TUniConnection* uniConnDataCenter = nullptr;
    TUniQuery* qryAnyPropose = nullptr;
    TDataSetProvider* dspAnyPropose = nullptr;
    TClientDataSet* cdsAnyPropose = nullptr;
    TClientDataSet* cdsConfig = nullptr;
    TSocketConnection* Socket1 = nullptr;
    QTimer* Timer1 = nullptr;

    QString vLastVersion;

    // With a release key in the deployment file ([Trust] PublicKey) the
    // cycle takes only a signed release (docs/release-signature.md): the
    // row's Size, Sha256, Seq and Signature are checked before anything is
    // downloaded, the download against them before anything is written, and
    // the accepted Seq is recorded (ClientVersion/VelkaroSeq) so that an
    // older signed release is not taken again. Without the key the cycle
    // looks at the Version column only and never reads or writes
    // VelkaroSeq.
    bool Trusted() const { return !deployment_.TrustedKey.isEmpty(); }
    const TDeploymentSettings& Deployment() const { return deployment_; }

    void FormShow();
    void Timer1Timer();
    void HasNewerVersion();
    void CheckHasVersionConfig();
    void DownloadAndExecute(const QString& AppPath);
    Variant dspAnyProposeDataRequest(TDataSetProvider* Sender, const Variant& Input);

protected:
    void showEvent(QShowEvent* event) override;

private:
    // The release the row describes, checked (trust only).
    void checkRelease(const QString& local);
    // The downloaded bytes against the checked release: raises before
    // anything is written when they differ (trust only). Bytes that arrived
    // into a file were hashed on the way in and are not read again.
    void checkProgram(const SafeArray& program) const;
    // Keeps the program about to be replaced as "Velkaro.exe.prev" (one
    // generation, replaced as a whole).
    void keepPrevious(const QString& appPath);
    // After the new program failed to start (or, with a start check, ended
    // with a failure): the kept program, its version and Seq back, the user
    // told, the previous program started.
    void restorePrevious(
        const QString& appPath, const QString& previousVersion, const QString& previousSeq, bool failedCheck);
    // Removes what an interrupted replacement of our files left behind.
    void removeLeftovers();
    void createComponents();
    void loaded();
    void setStatus(const QString& text);
    // Paints how much of the program has arrived, in the middle of the
    // wait for it (no input is handled meanwhile).
    void showDownloadProgress(qint64 arrived, qint64 size);

    TDeploymentSettings deployment_;
    TReleaseManifest release_; // the row's release, once checked
};

// A release the update client does not take (trust only): the text names
// what did not match; nothing was downloaded, written or started.
VELKARO_ERROR_CLASS(EUntrustedRelease, Exception)

} // namespace velkaro
