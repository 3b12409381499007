// Writing and checking the records of the state file.
#include "state/state_encoding.h"

#include <algorithm>
#include <cstring>

#include "core/crc32c.h"

namespace zorp {

namespace {

// Builds the state file in one growing byte vector and parses such a vector back into a
// StateContent. When writing, room for the file header comes first, section and queue headers go
// in with their totals still zero, and each is patched through its remembered offset once the
// totals are known. That needs BeginSection, the records, then EndSection for every kind in order,
// and Finish last. When reading, DecodeState checks the file header, then each section's bounds
// and checksum before PayloadReader splits its records. Names are copied out, while element data
// and macro images stay pointers into the file's bytes.
template <typename Record>
void Patch(std::vector<unsigned char> &bytes, size_t offset, const Record &record) {
    std::memcpy(bytes.data() + offset, &record, sizeof record);
}

// DecodeState passes its loop counter, 1 to 5, so the default branch stands for SectionMacros.
const char *SectionName(uint32_t kind) {
    switch (kind) {
    case SectionQueues:
        return "queues";
    case SectionFunctions:
        return "functions";
    case SectionSubcoms:
        return "subcommand handlers";
    case SectionExits:
        return "exit handlers";
    default:
        return "macros";
    }
}

// Reads records one after the other from a section's payload; every read is checked against
// the payload's end, and the first that runs past it fails every later one.
class PayloadReader {
public:
    PayloadReader(const unsigned char *at, uint64_t size) : at_(at), left_(size) {}
    template <typename Record>
    bool Fixed(Record *record) {
        const unsigned char *bytes = Bytes(sizeof *record);
        if (bytes != nullptr) std::memcpy(record, bytes, sizeof *record);
        return bytes != nullptr;
    }
    bool Text(uint32_t length, std::string *text) {
        const unsigned char *bytes = Bytes(length);
        if (bytes != nullptr) text->assign(reinterpret_cast<const char *>(bytes), length);
        return bytes != nullptr;
    }
    // The count is compared with what is left before the pointer moves, so a huge length cannot
    // wrap it. A count of zero succeeds and returns the current position, which lets callers take
    // null to mean failure alone.
    const unsigned char *Bytes(uint64_t count) {
        if (failed_ || count > left_) {
            failed_ = true;
            return nullptr;
        }
        const unsigned char *bytes = at_;
        at_ += count;
        left_ -= count;
        return bytes;
    }
    // Both conditions matter: a read of 8 bytes with none left fails while left_ is still 0.
    bool AtEnd() const { return !failed_ && left_ == 0; }
    uint64_t Left() const { return left_; }

private:
    const unsigned char *at_;
    uint64_t left_;
    bool failed_ = false;
};

// The queue joins the content after its last element has been read, so a failure part way adds
// nothing for it.
bool ReadQueue(PayloadReader &reader, StateContent *content) {
    QueueRecord record{};
    QueueContent queue;
    if (!reader.Fixed(&record) || !reader.Text(record.nameLength, &queue.name)) return false;
    // No more room is taken than the payload's bytes can fill, whatever the count says.
    queue.elements.reserve(std::min<uint64_t>(record.elementCount, reader.Left() / sizeof(ElementRecordHeader)));
    // The announced count drives the loop, but the bytes end it: a count of 5 over a payload that
    // stops after 3 elements fails at the fourth header.
    for (uint32_t i = 0; i < record.elementCount; ++i) {
        ElementRecordHeader element{};
        if (!reader.Fixed(&element)) return false;
        const unsigned char *data = reader.Bytes(element.length);
        if (data == nullptr) return false;
        queue.elements.push_back(ElementView{element.stamp, data, element.length});
    }
    content->queues.push_back(std::move(queue));
    return true;
}

bool ReadFunction(PayloadReader &reader, StateContent *content) {
    FunctionRecord record{};
    FunctionContent function;
    // The order of these operands is the file's layout: the fixed part must be read first because
    // it supplies the three lengths, and the texts follow as StateEncoder::Function wrote them.
    if (!reader.Fixed(&record) || !reader.Text(record.nameLength, &function.name) ||
        !reader.Text(record.moduleLength, &function.module) ||
        !reader.Text(record.procedureLength, &function.procedure))
        return false;
    content->functions.push_back(std::move(function));
    return true;
}

// Serves both handler sections, whose records are laid out alike; the caller picks the list that
// receives the handler.
bool ReadHandler(PayloadReader &reader, std::vector<HandlerContent> *handlers) {
    HandlerRecord record{};
    HandlerContent handler{};
    if (!reader.Fixed(&record) || !reader.Text(record.nameLength, &handler.name) ||
        !reader.Text(record.dllnameLength, &handler.dllname) || !reader.Text(record.dllprocLength, &handler.dllproc))
        return false;
    handler.drop = record.drop;
    std::memcpy(handler.userArea, record.userArea, sizeof handler.userArea);
    handlers->push_back(std::move(handler));
    return true;
}

bool ReadMacro(PayloadReader &reader, StateContent *content) {
    MacroRecord record{};
    MacroContent macro{};
    if (!reader.Fixed(&record) || !reader.Text(record.nameLength, &macro.name)) return false;
    macro.position = record.position;
    macro.size = record.imageSize;
    // The image is kept as a view, so an empty one has size 0 and a pointer that is not null.
    macro.image = reader.Bytes(record.imageSize);
    if (macro.image == nullptr) return false;
    content->macros.push_back(std::move(macro));
    return true;
}

bool ReadRecord(uint32_t kind, PayloadReader &reader, StateContent *content) {
    switch (kind) {
    case SectionQueues:
        return ReadQueue(reader, content);
    case SectionFunctions:
        return ReadFunction(reader, content);
    case SectionSubcoms:
        return ReadHandler(reader, &content->subcoms);
    case SectionExits:
        return ReadHandler(reader, &content->exits);
    default:
        return ReadMacro(reader, content);
    }
}

} // namespace

// The zeroed room for the file header keeps every later offset at 64 or more, which frees offset 0
// to mean that no queue is open.
StateEncoder::StateEncoder() : bytes_(sizeof(StateFileHeader)) {}

// Appending may move the buffer, which is why open headers are remembered as offsets and not as
// pointers.
void StateEncoder::Put(const void *bytes, size_t size) {
    const auto *from = static_cast<const unsigned char *>(bytes);
    bytes_.insert(bytes_.end(), from, from + size);
}

void StateEncoder::PutText(std::string_view text) { Put(text.data(), text.size()); }

void StateEncoder::BeginSection(SectionKind kind) {
    section_ = bytes_.size();
    records_ = 0;
    queue_ = 0;
    SectionHeader header{};
    header.kind = kind;
    Put(&header, sizeof header);
}

// The open queue is closed first because the checksum must cover its final element count. For a
// section at offset 64 holding one queue "ABC" with one 5-byte element, the payload is 8 + 3 + 14
// + 5 = 30 bytes, computed as 118 - 64 - 24.
void StateEncoder::EndSection() {
    CloseQueue();
    SectionHeader header{};
    std::memcpy(&header, bytes_.data() + section_, sizeof header);
    header.recordCount = records_;
    header.payloadSize = bytes_.size() - section_ - sizeof header;
    // The count and size must be in the buffer before the checksum runs over the header's first 20
    // bytes. The second patch then adds the crc field, which lies outside them.
    Patch(bytes_, section_, header);
    uint32_t crc = Crc32c(bytes_.data() + section_, SectionCrcCovers);
    header.crc = Crc32c(bytes_.data() + section_ + sizeof header, header.payloadSize, crc);
    Patch(bytes_, section_, header);
}

// The open queue's record gets its element count.
void StateEncoder::CloseQueue() {
    if (queue_ == 0) return;
    QueueRecord record{};
    std::memcpy(&record, bytes_.data() + queue_, sizeof record);
    record.elementCount = elements_;
    Patch(bytes_, queue_, record);
    queue_ = 0;
}

void StateEncoder::Queue(std::string_view name) {
    CloseQueue();
    queue_ = bytes_.size();
    elements_ = 0;
    ++records_;
    // The length field has 16 bits, so a name must not exceed 65,535 bytes; beyond that the stored
    // length would no longer match the bytes that follow. The same holds for the names in the
    // other records.
    const QueueRecord record{uint16_t(name.size()), 0, 0};
    Put(&record, sizeof record);
    PutText(name);
}

// Belongs to the queue opened last, so it raises that queue's element count and leaves the
// section's record count alone.
void StateEncoder::Element(const QueueTimestamp &stamp, const unsigned char *data, uint16_t length) {
    ElementRecordHeader header{};
    header.length = length;
    header.stamp = stamp;
    Put(&header, sizeof header);
    Put(data, length);
    ++elements_;
}

void StateEncoder::Function(std::string_view name, std::string_view module, std::string_view procedure) {
    // The lengths stand together ahead of the unterminated texts, so "F", "MOD" and "PROC" take 8
    // + 1 + 3 + 4 = 16 bytes.
    const FunctionRecord record{uint16_t(name.size()), uint16_t(module.size()), uint16_t(procedure.size()), 0};
    Put(&record, sizeof record);
    PutText(name);
    PutText(module);
    PutText(procedure);
    ++records_;
}

void StateEncoder::Handler(std::string_view name, std::string_view dllname, std::string_view dllproc, uint16_t drop,
                           const unsigned char userArea[8]) {
    HandlerRecord record{uint16_t(name.size()), uint16_t(dllname.size()), uint16_t(dllproc.size()), drop, {}};
    std::memcpy(record.userArea, userArea, sizeof record.userArea);
    Put(&record, sizeof record);
    PutText(name);
    PutText(dllname);
    PutText(dllproc);
    ++records_;
}

void StateEncoder::Macro(std::string_view name, uint16_t position, const unsigned char *image, uint32_t size) {
    const MacroRecord record{uint16_t(name.size()), position, size};
    Put(&record, sizeof record);
    PutText(name);
    Put(image, size);
    ++records_;
}

std::vector<unsigned char> StateEncoder::Finish(uint32_t uid, uint64_t writtenAt) {
    StateFileHeader header{};
    std::memcpy(header.magic, StateMagic, sizeof header.magic);
    header.version = StateFormatVersion;
    header.headerSize = sizeof header;
    header.uid = uid;
    // This is the constant and not a tally of what was written, so a kind with no records still
    // needs its empty section.
    header.sectionCount = SectionCount;
    header.fileSize = bytes_.size();
    header.writtenAt = writtenAt;
    // Computed last, since it covers every header field before it.
    header.headerCrc = Crc32c(&header, offsetof(StateFileHeader, headerCrc));
    Patch(bytes_, 0, header);
    // The buffer is given away, so the encoder cannot be used for a second file.
    return std::move(bytes_);
}

bool DecodeState(const std::vector<unsigned char> &file, uint32_t uid, StateContent *content, std::string *why) {
    StateFileHeader header{};
    if (file.size() < sizeof header) {
        *why = "it is truncated (" + std::to_string(file.size()) + " bytes, shorter than its header)";
        return false;
    }
    std::memcpy(&header, file.data(), sizeof header);
    if (std::memcmp(header.magic, StateMagic, sizeof header.magic) != 0) {
        *why = "it is not a zorpd state file (no ZORPSTAT magic)";
        return false;
    }
    // Checked ahead of the version, user and size, so that a damaged field is reported as damage
    // and not as a mismatch.
    if (header.headerCrc != Crc32c(&header, offsetof(StateFileHeader, headerCrc))) {
        *why = "it is damaged (the header's checksum does not match)";
        return false;
    }
    if (header.version != StateFormatVersion || header.headerSize != sizeof header ||
        header.sectionCount != SectionCount) {
        *why = "it has format version " + std::to_string(header.version) + ", this zorpd reads version " +
               std::to_string(StateFormatVersion);
        return false;
    }
    if (header.uid != uid) {
        *why = "it holds the state of user " + std::to_string(header.uid) + ", not of user " + std::to_string(uid);
        return false;
    }
    if (header.fileSize != file.size()) {
        *why = std::string(header.fileSize > file.size() ? "it is truncated" : "it has bytes beyond its end") + " (" +
               std::to_string(file.size()) + " bytes, its header says " + std::to_string(header.fileSize) + ")";
        return false;
    }
    *content = StateContent{};
    size_t at = sizeof header;
    // Sections must appear in exactly this order, so the smallest file accepted is 64 + 5 * 24 =
    // 184 bytes.
    for (uint32_t kind = SectionQueues; kind <= SectionMacros; ++kind) {
        SectionHeader section{};
        if (file.size() - at < sizeof section) {
            *why = std::string("it is truncated (no ") + SectionName(kind) + " section)";
            return false;
        }
        std::memcpy(&section, file.data() + at, sizeof section);
        // Subtracting from the file's size avoids the overflow that adding a huge payloadSize to
        // the offset could cause. With 118 bytes and the section at 64, a payload of 30 fits and
        // 31 is refused.
        if (section.payloadSize > file.size() - at - sizeof section) {
            *why = std::string("it is truncated (the ") + SectionName(kind) + " section runs past its end)";
            return false;
        }
        const unsigned char *payload = file.data() + at + sizeof section;
        // Chains the header's part into the payload's checksum in the same order as EndSection.
        const uint32_t crc = Crc32c(payload, section.payloadSize, Crc32c(file.data() + at, SectionCrcCovers));
        if (crc != section.crc) {
            *why = std::string("it is damaged (the checksum of the ") + SectionName(kind) + " section does not match)";
            return false;
        }
        PayloadReader reader(payload, section.payloadSize);
        // A section of the wrong kind skips the record loop and is refused below. Sections already
        // parsed remain in the content then, so callers must not use it after false.
        bool good = section.kind == kind;
        for (uint32_t i = 0; good && i < section.recordCount; ++i) good = ReadRecord(kind, reader, content);
        // Bytes left over after the announced records are refused just like records that run
        // short.
        if (!good || !reader.AtEnd()) {
            *why = std::string("its ") + SectionName(kind) + " section does not hold the records it announces";
            return false;
        }
        at += sizeof section + section.payloadSize;
    }
    // Catches bytes that the header's fileSize counts but no section claims.
    if (at != file.size()) {
        *why = "it has bytes beyond its last section";
        return false;
    }
    return true;
}

} // namespace zorp
