/*
 * Moves byte data between variants, streams, files, dataset fields, components, collections,
 * pictures and fonts for the global Convert object. Byte arrays enter and leave through arrayBytes
 * and readWholeStream, with sizes capped at MaxBytes. Files are written through an AtomicFile in
 * replaceFileWith, and a byte array already kept in a file is moved or copied by replaceFileFrom
 * without being loaded. Saving into a blob checks that the field kept the bytes exactly and
 * otherwise restores its old value. Fonts go to and from a stream as a size, a colour and a
 * 92-byte font description.
 */
#include "inhouse/Streamer.h"

#include "core/Bytes.h"
#include "core/Exceptions.h"
#include "core/FileBytes.h"
#include "data/DataSet.h"
#include "data/Field.h"
#include "inhouse/Graphics.h"
#include "inhouse/GuiPropertyTypes.h"
#include "inhouse/JpegImage.h"
#include "platform/AtomicFile.h"
#include "streaming/Collection.h"
#include "streaming/ComponentStreaming.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace velkaro {

// Created by InitializeStreamer and deleted by FinalizeStreamer; it is null before the first and
// after the second.
TStreamer* Convert = nullptr;

namespace {

// The largest signed 32-bit value: the most bytes a byte array here may hold. Larger streams and
// files are refused rather than cut.
constexpr qint64 MaxBytes = 2147483647;

// The bytes of a one-dimensional byte array of any lower bound, following a
// by-reference variant. The QByteArray shares the array's storage.
QByteArray arrayBytes(const Variant& v)
{
    if (v.IsByRef())
        return v.Deref().ByteArrayData();
    return v.ByteArrayData();
}

// Reads the whole stream from its start straight into the memory of a new
// byte array: the only copy the data goes through.
Variant readWholeStream(TStream& stream)
{
    // The size is checked before anything is allocated. Reading starts at position 0 whatever the
    // current position is.
    const qint64 n = stream.Size();
    if (n > MaxBytes)
        throw EStreamError(
            QStringLiteral("A stream of %1 bytes does not fit a byte array (at most %2 bytes)").arg(n).arg(MaxBytes));
    // Qt::Uninitialized skips zero-filling the buffer that the read then fills.
    QByteArray bytes(qsizetype(n), Qt::Uninitialized);
    stream.SetPosition(0);
    stream.ReadBuffer(bytes.data(), n);
    return Variant::FromBytes(std::move(bytes));
}

// Whether replaceFileWith raises EWriteError on a failed write or answers false.
enum class ReplaceFailure { Raise, Report };
// What happens where the folder refuses new files but the file itself may be
// written: the program the update client replaces keeps the atomic rule (its
// folder must take new files); a user's own files are written in place.
enum class FolderRefusesNewFiles { Fail, WriteInPlace };

[[noreturn]] void raiseWriteError(const QString& reason)
{
    // Example: the reason "Disk full" gives the write-error text followed by ": Disk full"; an
    // empty reason leaves the text alone.
    QString message = QString::fromLatin1(msg::WriteError);
    if (!reason.isEmpty())
        message += QStringLiteral(": ") + reason;
    throw EWriteError(message);
}

// Replaces the file with what Write puts into it, through a temporary file.
// A file that cannot be created, or a target that cannot be replaced, raises
// EFCreateError; a failed write raises EWriteError "Stream write error: "
// with the system's reason, or answers false when the caller reports by its
// result.
template <class Write>
bool replaceFileWith(const QString& fileName, Write write, ReplaceFailure onWriteFailure,
    FolderRefusesNewFiles whereRefused = FolderRefusesNewFiles::Fail)
{
    platform::AtomicFile file(fileName);
    if (whereRefused == FolderRefusesNewFiles::WriteInPlace)
        file.AllowWritingInPlace();
    if (!file.Open())
        throw EFCreateError(QString::fromLatin1(msg::FCreateError).arg(FullFileName(fileName), file.ErrorString()));
    // Commit runs only after Write succeeds, because of the short-circuit, so a failed write never
    // commits over the target.
    if (write(file) && file.Commit())
        return true;
    // A failed rename raises EFCreateError even when the caller asked for a false result.
    if (file.RenameFailed())
        throw EFCreateError(QString::fromLatin1(msg::FCreateError).arg(FullFileName(fileName), file.ErrorString()));
    if (onWriteFailure == ReplaceFailure::Report)
        return false;
    raiseWriteError(file.ErrorString());
}

bool replaceFile(const QString& fileName, QByteArrayView bytes, ReplaceFailure onWriteFailure,
    FolderRefusesNewFiles whereRefused = FolderRefusesNewFiles::Fail)
{
    return replaceFileWith(
        fileName, [&](platform::AtomicFile& file) { return file.Write(bytes.data(), bytes.size()); }, onWriteFailure,
        whereRefused);
}

// The file that holds the bytes of a one-dimensional byte array kept out
// of memory (a large download), or null.
std::shared_ptr<TFileBytes> bytesInFile(const Variant& v)
{
    // A by-reference variant is followed once; only a one-dimensional byte vector can have a
    // backing file.
    const Variant value = v.IsByRef() ? v.Deref() : v;
    if (value.VType() != (varArray | varByte) || !value.Array()->IsByteVector())
        return nullptr;
    return value.Array()->File();
}

// Replaces the file with bytes kept in a file of their own: by renaming that
// file when it lies in the target's folder (the bytes are synced first and
// the folder after, as AtomicFile does), by a copy in pieces otherwise.
void replaceFileFrom(const QString& fileName, TFileBytes& bytes)
{
    const QFileInfo target(fileName);
    // The bytes are renamed only when they have not been moved yet, lie in the target's folder,
    // and the target is not a directory; otherwise they are copied.
    if (!bytes.Moved() && target.absolutePath() == QFileInfo(bytes.FileName()).absolutePath() && !target.isDir()) {
        // A move that fails never falls back to copying: a failed rename raises EFCreateError, and
        // any other failure raises a write error.
        if (bytes.MoveTo(fileName))
            return;
        if (bytes.RenameFailed())
            throw EFCreateError(
                QString::fromLatin1(msg::FCreateError).arg(FullFileName(fileName), bytes.ErrorString()));
        raiseWriteError(bytes.ErrorString());
    }
    const auto readError = [&] {
        return EReadError(QStringLiteral("%1 (reading \"%2\")")
                              .arg(QString::fromLatin1(msg::ReadError), FullFileName(bytes.FileName())));
    };
    QFile source(bytes.FileName());
    // A source whose size no longer matches the recorded size is refused rather than copied short
    // or long.
    if (!source.open(QIODevice::ReadOnly) || source.size() != bytes.Size())
        throw readError();
    replaceFileWith(
        fileName,
        [&](platform::AtomicFile& file) {
            if (file.WriteFrom(source))
                return true;
            // A failed read raises a read error that names the source file; a failed write answers
            // false, so replaceFileWith raises its write error.
            if (file.ReadFailed())
                throw readError();
            return false;
        },
        ReplaceFailure::Raise);
}

} // namespace

TStreamer::TStreamer(QObject* /*owner*/)
{
    RegisterGuiPropertyTypes();
}

Variant TStreamer::FileToVariant(const QString& fileName)
{
    TFileStream file(fileName, FileOpenMode::Read);
    const qint64 n = file.Size();
    if (n > MaxBytes)
        throw EStreamError(QStringLiteral("File \"%1\" is too large: %2 bytes, a byte array holds at most %3")
                               .arg(FullFileName(fileName), QString::number(n), QString::number(MaxBytes)));
    return readWholeStream(file);
}

void TStreamer::VariantToFile(const QString& fileName, const Variant& aVariant)
{
    // Examine the argument first: a wrong one must not cost the old file.
    if (const std::shared_ptr<TFileBytes> file = bytesInFile(aVariant)) {
        replaceFileFrom(fileName, *file);
        return;
    }
    // Any other value goes through arrayBytes and is written whole through a temporary file.
    const QByteArray bytes = arrayBytes(aVariant);
    replaceFile(fileName, bytes, ReplaceFailure::Raise);
}

Variant TStreamer::MemoryStreamToOleVariant(TStream& strm)
{
    return readWholeStream(strm);
}

std::unique_ptr<TMemoryStream> TStreamer::OleVariantToMemoryStream(const Variant& ov)
{
    // Any std::exception while the bytes are taken or written answers null instead of propagating.
    try {
        const QByteArray bytes = arrayBytes(ov);
        auto stream = std::make_unique<TMemoryStream>();
        stream->SetPosition(0);
        stream->WriteBuffer(bytes.constData(), bytes.size());
        return stream;
    } catch (const std::exception&) {
        return nullptr;
    }
}

void TStreamer::OleVariantToStream(const Variant& v, TStream& stream)
{
    const QByteArray bytes = arrayBytes(v);
    stream.SetPosition(0);
    // The stream is cut to the array's size so that no earlier content remains past it, and it is
    // left at position 0 for whoever reads it next.
    stream.SetSize(bytes.size());
    stream.WriteBuffer(bytes.constData(), bytes.size());
    stream.SetPosition(0);
}

void TStreamer::StreamToOleVariant(TStream& stream, Variant& v)
{
    v = readWholeStream(stream);
}

void TStreamer::VariantToStream(const Variant& v, TStream& stream)
{
    // This is the same conversion as OleVariantToStream, just as the stream-to-variant calls all
    // use readWholeStream.
    OleVariantToStream(v, stream);
}

void TStreamer::StreamToVariant(TStream& stream, Variant& v)
{
    v = readWholeStream(stream);
}

void TStreamer::StreamToFile(TStream& stm, platform::FileHandle f)
{
    std::array<char, 8192> buffer;
    const qint64 size = stm.Size();
    // Copies from the current position to the end in 8 KiB pieces, and a short write raises
    // EWriteError. Example: 20000 bytes left go as 8192, 8192 and 3616.
    for (qint64 position = stm.Position(); position < size;) {
        const qint64 k = std::min<qint64>(size - position, qint64(buffer.size()));
        stm.ReadBuffer(buffer.data(), k);
        if (platform::HandleWriters().Write(f, buffer.data(), k) != k)
            throw EWriteError(QString::fromLatin1(msg::WriteError));
        position += k;
    }
}

bool TStreamer::StreamEqual(TStream& source, TStream& dest)
{
    // Streams of different sizes are unequal without any read. Otherwise both are read from the
    // start in 4 KiB pieces until both reads return nothing together.
    if (source.Size() != dest.Size())
        return false;
    source.SetPosition(0);
    dest.SetPosition(0);
    std::array<char, 4096> a;
    std::array<char, 4096> b;
    for (;;) {
        const qint64 c = source.Read(a.data(), qint64(a.size()));
        const qint64 d = dest.Read(b.data(), qint64(b.size()));
        // A stream that gives fewer bytes than the other in the same read counts as unequal.
        if (c != d)
            return false;
        if (c <= 0)
            return true;
        if (std::memcmp(a.data(), b.data(), size_t(c)) != 0)
            return false;
    }
}

// ---- Blob fields -----------------------------------------------------------

bool TStreamer::IsBlobField(const TField& field)
{
    const TFieldType type = field.DataType();
    // Only these three kinds count as blobs; a plain ftString or ftBytes field does not.
    return type == TFieldType::ftBlob || type == TFieldType::ftMemo || type == TFieldType::ftWideMemo;
}

bool TStreamer::LoadFromBlob(TField* AField, TStream* Stream)
{
    if (AField == nullptr || Stream == nullptr)
        return false;
    try {
        // The field's bytes are written at the stream's current position and the stream is then
        // rewound to 0, so earlier content before that position stays.
        const QByteArray bytes = AField->AsBytes();
        Stream->WriteBuffer(bytes.constData(), bytes.size());
        Stream->SetPosition(0);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool TStreamer::SaveToBlob(TStream* Stream, TField* AField)
{
    if (AField == nullptr || Stream == nullptr)
        return false;
    try {
        Stream->SetPosition(0);
        const qint64 n = Stream->Size();
        // A stream larger than a byte array can hold answers false before anything is read.
        if (n > MaxBytes)
            return false;
        QByteArray bytes(qsizetype(n), Qt::Uninitialized);
        Stream->ReadBuffer(bytes.data(), n);

        // A field that cannot hold the bytes as they are (cut to its width,
        // decoded, converted) would lose data: it keeps its value instead.
        const bool wasNull = AField->IsNull();
        const Variant oldValue = AField->Value();
        const QByteArray oldBytes = AField->AsBytes();
        AField->SetAsBytes(bytes);
        if (AField->AsBytes() == bytes)
            return true;
        // A field that was null is cleared again, 8-bit text gets its old bytes back and any other
        // kind its old value; in each case the call then answers false.
        if (wasNull)
            AField->Clear();
        else if (AField->DataType() == TFieldType::ftString || AField->DataType() == TFieldType::ftMemo)
            AField->SetAsBytes(oldBytes); // 8-bit text: its bytes, not their decoding
        else
            AField->SetValue(oldValue);
        return false;
    } catch (const std::exception&) {
        return false;
    }
}

bool TStreamer::FileToBlob(TDataSet& DataSet, const QString& FieldName, const QString& FileName)
{
    TFileStream file(FileName, FileOpenMode::Read);
    TField* field = DataSet.FieldByName(FieldName);
    // If FieldByName gives null, SaveToBlob answers false.
    return SaveToBlob(&file, field);
}

bool TStreamer::BlobToFile(TDataSet& DataSet, const QString& FieldName, const QString& FileName)
{
    TField* field = DataSet.FieldByName(FieldName);
    TMemoryStream bytes;
    if (!LoadFromBlob(field, &bytes))
        return false;
    // A blob that cannot be read answers false before the file is touched. The file is then
    // replaced, written in place where the folder refuses new files, and a failed write answers
    // false instead of raising.
    return replaceFile(FileName, bytes.Bytes(), ReplaceFailure::Report, FolderRefusesNewFiles::WriteInPlace);
}

Variant TStreamer::BlobFieldToOleVariant(TDataSet& DataSet, const QString& FieldName)
{
    const TField* field = DataSet.FieldByName(FieldName);
    // A field of any other kind answers a null variant rather than its bytes.
    if (!IsBlobField(*field))
        return Variant::Null();
    return Variant::FromBytes(field->AsBytes());
}

bool TStreamer::SaveToBlobCompress(TStream* /*Stream*/, TField* /*AField*/)
{
    return false;
}

bool TStreamer::LoadFromBlobCompress(TField* /*AField*/, TStream* /*Stream*/)
{
    return false;
}

// ---- Components --------------------------------------------------------------

QString TStreamer::ComponentToString(const QObject& Component)
{
    return ObjectBinaryToText(ComponentToBinary(Component));
}

Variant TStreamer::ComponentToVariant(const QObject& AComponent)
{
    return Variant::FromBytes(ComponentToBinary(AComponent));
}

std::unique_ptr<QObject> TStreamer::VariantToComponent(const Variant& AValue)
{
    return BinaryToComponent(arrayBytes(AValue));
}

// ---- Collections -------------------------------------------------------------

void TStreamer::LoadCollectionFromStream(TStream& Stream, TCollection& Collection)
{
    // The rest of the stream is read into memory, because BinaryToCollection works on a byte array
    // and reports how many bytes it used; the stream then ends up just past those bytes. On the
    // size limit or a parse error, the position goes back to where it started.
    const qint64 start = Stream.Position();
    QByteArray bytes;
    std::array<char, 4096> buffer;
    for (qint64 n; (n = Stream.Read(buffer.data(), qint64(buffer.size()))) > 0;) {
        // Example: with 2147483000 bytes gathered, another 4096-byte read would pass MaxBytes, so
        // it raises.
        if (bytes.size() + n > MaxBytes) {
            Stream.SetPosition(start);
            throw EStreamError(QStringLiteral("A collection stream holds at most %1 bytes").arg(MaxBytes));
        }
        bytes.append(buffer.data(), qsizetype(n));
    }
    qsizetype consumed = 0;
    try {
        consumed = BinaryToCollection(bytes, Collection);
    } catch (...) {
        Stream.SetPosition(start);
        throw;
    }
    Stream.SetPosition(start + consumed);
}

void TStreamer::LoadCollectionFromFile(const QString& FileName, TCollection& Collection)
{
    TFileStream file(FileName, FileOpenMode::Read);
    LoadCollectionFromStream(file, Collection);
}

void TStreamer::SaveCollectionToStream(const TCollection& Collection, TStream& Stream)
{
    const QByteArray bytes = CollectionToBinary(Collection);
    // Written in pieces of at most 4096 bytes: 10000 bytes go as 4096, 4096 and 1808.
    for (qsizetype i = 0; i < bytes.size(); i += 4096)
        Stream.WriteBuffer(bytes.constData() + i, std::min<qsizetype>(4096, bytes.size() - i));
}

void TStreamer::SaveCollectionToFile(const TCollection& Collection, const QString& FileName)
{
    // Unlike VariantToFile, this writes the file in place when its folder refuses new files.
    replaceFile(FileName, CollectionToBinary(Collection), ReplaceFailure::Raise, FolderRefusesNewFiles::WriteInPlace);
}

// ---- Pictures ----------------------------------------------------------------

void TStreamer::JPEGToVariant(const TBitmap& aBmp, TJPEGImage& aJPEG, Variant& aVariant)
{
    // The bitmap is encoded as JPEG first, and the saved bytes then become the variant's byte
    // array.
    aJPEG.Assign(aBmp);
    TMemoryStream stream;
    aJPEG.SaveToStream(stream);
    StreamToOleVariant(stream, aVariant);
}

void TStreamer::VariantToJPEG(const Variant& aValue, TJPEGImage& aJPEG)
{
    TMemoryStream stream;
    // OleVariantToStream leaves the stream at position 0, so the image loads from the start.
    VariantToStream(aValue, stream);
    aJPEG.LoadFromStream(stream);
}

void TStreamer::BMPToVariant(const TBitmap& aBmp, Variant& aVariant)
{
    TMemoryStream stream;
    aBmp.SaveToStream(stream);
    StreamToOleVariant(stream, aVariant);
}

void TStreamer::VariantToBMP(const Variant& aValue, TBitmap& aBmp)
{
    TMemoryStream stream;
    VariantToStream(aValue, stream);
    aBmp.LoadFromStream(stream);
}

// ---- Fonts -------------------------------------------------------------------

namespace {

// The bytes after the size field and the colour: five 32-bit values, eight single bytes and 32
// UTF-16 face units, 20 + 8 + 64 = 92.
constexpr qint32 FontDescriptionSize = 92;
constexpr int FaceNameUnits = 32;

// Pitch and family of the Windows font description.
constexpr quint8 DEFAULT_PITCH = 0, FIXED_PITCH = 1, VARIABLE_PITCH = 2;
constexpr quint8 FF_DONTCARE = 0x00, FF_ROMAN = 0x10, FF_SWISS = 0x20, FF_MODERN = 0x30, FF_SCRIPT = 0x40,
                 FF_DECORATIVE = 0x50;
constexpr quint8 DEFAULT_QUALITY = 0, NONANTIALIASED_QUALITY = 3, ANTIALIASED_QUALITY = 4;

quint8 pitchAndFamily(const QFont& f)
{
    quint8 pitch = DEFAULT_PITCH;
    // The pitch is written as fixed or variable only when the font sets it explicitly; otherwise
    // it stays at the default pitch.
    if ((f.resolveMask() & QFont::FixedPitchResolved) != 0)
        pitch = f.fixedPitch() ? FIXED_PITCH : VARIABLE_PITCH;
    // The style hint picks the family bits in the upper four bits, ORed with the pitch in the low
    // bits. Example: an explicitly fixed-pitch Monospace font gives 1 | 0x30 = 0x31.
    switch (f.styleHint()) {
    case QFont::Serif:
        return pitch | FF_ROMAN;
    case QFont::SansSerif:
        return pitch | FF_SWISS;
    case QFont::TypeWriter:
    case QFont::Monospace:
        return pitch | FF_MODERN;
    case QFont::Cursive:
        return pitch | FF_SCRIPT;
    case QFont::Decorative:
    case QFont::Fantasy:
        return pitch | FF_DECORATIVE;
    default:
        return pitch | FF_DONTCARE;
    }
}

void setPitchAndFamily(QFont& f, quint8 value)
{
    // The pitch is in the low two bits and the family in the upper four; the default pitch and
    // FF_DONTCARE leave the font as it is.
    if ((value & 3) == FIXED_PITCH)
        f.setFixedPitch(true);
    else if ((value & 3) == VARIABLE_PITCH)
        f.setFixedPitch(false);
    switch (value & 0xF0) {
    case FF_ROMAN:
        f.setStyleHint(QFont::Serif);
        break;
    case FF_SWISS:
        f.setStyleHint(QFont::SansSerif);
        break;
    case FF_MODERN:
        f.setStyleHint(QFont::TypeWriter);
        break;
    case FF_SCRIPT:
        f.setStyleHint(QFont::Cursive);
        break;
    case FF_DECORATIVE:
        f.setStyleHint(QFont::Decorative);
        break;
    default:
        break;
    }
}

// The face name in at most 31 code units, never ending inside a surrogate pair.
QString faceName(const QString& family)
{
    // Example: a 40-unit family keeps 31 units, or 30 when the 31st is a high surrogate whose low
    // half would be cut off; the 32nd slot always stays zero.
    QString face = family.left(FaceNameUnits - 1);
    if (family.size() > face.size() && face.back().isHighSurrogate() && family[face.size()].isLowSurrogate())
        face.chop(1);
    return face;
}

} // namespace

void TStreamer::FontToStream(TStream& s, const TFont& font)
{
    const QFont& f = font.Font;
    // A pixel size is written negated as it is, and a point size is turned into pixels at 96 per
    // inch. Example: 12 points give -qRound(12 × 96 / 72) = -16.
    qint32 height = 0; // the platform's default size
    if (f.pixelSize() > 0)
        height = -f.pixelSize();
    else if (f.pointSizeF() > 0)
        height = -qRound(f.pointSizeF() * 96.0 / 72.0);
    quint8 quality = DEFAULT_QUALITY;
    // No antialiasing wins when both strategy flags are set.
    if ((f.styleStrategy() & QFont::NoAntialias) != 0)
        quality = NONANTIALIASED_QUALITY;
    else if ((f.styleStrategy() & QFont::PreferAntialias) != 0)
        quality = ANTIALIASED_QUALITY;

    QByteArray record;
    ByteWriter w(record);
    w.I32(FontDescriptionSize);
    w.I32(font.Color);
    w.I32(height);
    w.I32(0); // width: the face's own
    w.I32(0); // escapement
    w.I32(0); // orientation
    // QFont weights run from 1 to 1000, the same scale as the description's weight, so the value
    // goes across unchanged.
    w.I32(f.weight());
    w.U8(f.italic() ? 1 : 0);
    w.U8(f.underline() ? 1 : 0);
    w.U8(f.strikeOut() ? 1 : 0);
    w.U8(font.Charset);
    w.U8(0); // output precision: default
    w.U8(0); // clip precision: default
    w.U8(quality);
    w.U8(pitchAndFamily(f));
    const QString face = faceName(f.family());
    for (int i = 0; i < FaceNameUnits; ++i)
        w.U16(i < face.size() ? face[i].unicode() : 0);
    s.WriteBuffer(record.constData(), record.size());
}

void TStreamer::StreamToFont(TStream& s, TFont& font)
{
    char sizeBytes[4];
    s.ReadBuffer(sizeBytes, sizeof sizeBytes);
    // A size other than 92 leaves the font unchanged, with the stream left past the four bytes
    // already read.
    if (ByteReader(QByteArrayView(sizeBytes, sizeof sizeBytes)).I32() != FontDescriptionSize)
        return;
    // 96 bytes: the colour followed by the 92-byte description.
    char record[4 + FontDescriptionSize];
    s.ReadBuffer(record, sizeof record);

    // The whole record is in hand: only now does the font change.
    ByteReader r(QByteArrayView(record, sizeof record));
    const TColor color = r.I32();
    const qint32 height = r.I32();
    r.Skip(12); // width, escapement, orientation
    const qint32 weight = r.I32();
    const bool italic = r.U8() != 0;
    const bool underline = r.U8() != 0;
    const bool strikeOut = r.U8() != 0;
    const quint8 charset = r.U8();
    r.Skip(2); // output and clip precision
    const quint8 quality = r.U8();
    const quint8 pitch = r.U8();
    QString face;
    // The face ends at the first zero unit, or after 32 units.
    for (int i = 0; i < FaceNameUnits; ++i) {
        const quint16 unit = r.U16();
        if (unit == 0)
            break;
        face += QChar(unit);
    }

    QFont f;
    if (!face.isEmpty())
        f.setFamily(face);
    // A positive height is the cell height; Qt knows only the character height.
    if (height != 0)
        f.setPixelSize(
            height == std::numeric_limits<qint32>::min() ? std::numeric_limits<qint32>::max() : std::abs(height));
    // A weight of 0 or less reads as normal, and one above 1000 is capped at 1000.
    f.setWeight(weight <= 0 ? QFont::Normal : QFont::Weight(std::min(weight, 1000)));
    f.setItalic(italic);
    f.setUnderline(underline);
    f.setStrikeOut(strikeOut);
    // Quality 3 turns antialiasing off and 4 or more prefers it; any other value leaves the
    // strategy at its default.
    if (quality == NONANTIALIASED_QUALITY)
        f.setStyleStrategy(QFont::NoAntialias);
    else if (quality >= ANTIALIASED_QUALITY)
        f.setStyleStrategy(QFont::PreferAntialias);
    setPitchAndFamily(f, pitch);
    font.Font = f;
    font.Color = color;
    font.Charset = charset;
}

void InitializeStreamer()
{
    // Calling it again while Convert exists keeps the existing object.
    if (Convert == nullptr)
        Convert = new TStreamer(nullptr);
}

void FinalizeStreamer()
{
    // Deleting null does nothing, so this may run without InitializeStreamer; resetting Convert to
    // null lets a later InitializeStreamer create a new one.
    delete Convert;
    Convert = nullptr;
}

} // namespace velkaro
