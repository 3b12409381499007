// The state file's bytes (state_format.h): made from the instance's state by StateEncoder, read
// back whole by DecodeState, which checks every part before anything is used.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "state/state_format.h"

namespace zorp {

class StateEncoder {
public:
    StateEncoder();
    // Sections are written in SectionKind order, each between BeginSection and EndSection.
    void BeginSection(SectionKind kind);
    void EndSection();
    // A queue, then its elements (Element) until the next record or the section's end.
    void Queue(std::string_view name);
    void Element(const QueueTimestamp &stamp, const unsigned char *data, uint16_t length);
    void Function(std::string_view name, std::string_view module, std::string_view procedure);
    void Handler(std::string_view name, std::string_view dllname, std::string_view dllproc, uint16_t drop,
                 const unsigned char userArea[8]);
    void Macro(std::string_view name, uint16_t position, const unsigned char *image, uint32_t size);
    // The file's bytes, with its header for user `uid` written at `writtenAt` (seconds since 1970).
    std::vector<unsigned char> Finish(uint32_t uid, uint64_t writtenAt);

private:
    void Put(const void *bytes, size_t size);
    void PutText(std::string_view text);
    void CloseQueue();
    std::vector<unsigned char> bytes_;
    size_t section_ = 0, queue_ = 0; // offsets of the open section's and queue's headers
    uint32_t records_ = 0, elements_ = 0;
};

// What a state file holds, as views into the file's bytes (which must outlive it).
struct ElementView {
    QueueTimestamp stamp;
    const unsigned char *data;
    uint16_t length;
};
struct QueueContent {
    std::string name;
    std::vector<ElementView> elements;
};
struct FunctionContent {
    std::string name, module, procedure;
};
struct HandlerContent {
    std::string name, dllname, dllproc;
    uint16_t drop;
    unsigned char userArea[8];
};
struct MacroContent {
    std::string name;
    uint16_t position;
    const unsigned char *image;
    uint32_t size;
};
struct StateContent {
    std::vector<QueueContent> queues;
    std::vector<FunctionContent> functions;
    std::vector<HandlerContent> subcoms, exits;
    std::vector<MacroContent> macros;
};

// Reads a whole file of user `uid`: true and its content, or false and why it is refused (its
// format version, its user, a checksum that does not match, a record that runs past its section).
bool DecodeState(const std::vector<unsigned char> &file, uint32_t uid, StateContent *content, std::string *why);

} // namespace zorp
