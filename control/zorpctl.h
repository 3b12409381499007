// zorpctl: the pieces of the command-line tool that its subcommands share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zorpapi.h"

namespace zorpctl {

// Exit statuses.
constexpr int Done = 0;
constexpr int CallFailed = 1;
constexpr int UsageError = 2;

using Args = std::vector<std::string>;

// The subcommands; each gets the words after its own name and returns the exit status.
int Status(const Args &args, bool json);
int List(const Args &args, bool json);
int Queue(const Args &args);
int Macro(const Args &args);
int Function(const Args &args);
int Instance(const Args &args);

// Writes "zorpctl: WHAT: code N (text)" to standard error; returns CallFailed.
int CallError(const std::string &what, uint16_t family, uint16_t code);
// Writes "zorpctl: TEXT" and a hint to see --help to standard error; returns UsageError.
int Usage(const std::string &text);
// Writes "zorpctl: TEXT" to standard error.
void Complain(const std::string &text);

// A decimal number of at most `limit` in `text`; false when it is none.
bool ParseNumber(const std::string &text, unsigned long limit, unsigned long *value);

// A listing segment (see ZpListHeader) while it is read; frees it when it goes.
class ListView {
public:
    explicit ListView(ZpSelector selector);
    ~ListView();
    ListView(const ListView &) = delete;
    ListView &operator=(const ListView &) = delete;
    uint16_t Count() const;
    // Record i, copied out (the records are packed).
    template <typename Record>
    Record At(uint16_t i) const {
        Record record{};
        __builtin_memcpy(&record, RecordAddress(i), sizeof record);
        return record;
    }

private:
    const unsigned char *RecordAddress(uint16_t i) const;
    ZpSelector selector_;
    const unsigned char *base_;
};
// The string a list record names, "" for a null far pointer.
std::string Text(ZpFarPtr pointer);

// JSON text: a string with every character that JSON requires escaped, and bytes that are not
// UTF-8 given as the code points of the same value.
std::string JsonString(const std::string &text);

} // namespace zorpctl
