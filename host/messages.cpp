// Messages: numbered texts read from a message file, and their output to a file handle.
//
// The message file format (a text file; ZRP.MSG is one):
// - A message begins with a line that starts with a three-character component prefix (letters or
//   digits, "ZRP" in ZRP.MSG), the message's four-digit number and a colon, e.g.
//       ZRP0116: Usage: zpsubcom REGISTER name module procedure
//   One space after the colon is not part of the text.
// - The lines that follow, up to the next line that begins a message, continue it.
// - The text of a message is the rest of its first line and its continuation lines, each ending
//   in a newline (LF; a CR before it is dropped).  Blank lines at the end of a message separate it
//   from the next and are not part of it.  Lines before the first message are comments.
// - %1 to %9 in the text are replaced by the insertion texts; a %n beyond the insertions given,
//   and any other %, stay as they are.
//
// DosTrueGetMessage looks a name that contains '/' up as given; any other name beside the running
// program, then in each directory of ZORP_MSGPATH (colon-separated), then in the installed share
// directory beside the host library's (PREFIX/lib/libzphost.so -> PREFIX/share/zorpapi), so an
// installed copy finds its messages wherever its prefix is.  When the file or the message
// cannot be found, the buffer receives a line that says so (as much of it as fits) with its length,
// and the result is 318 or 317; a message longer than the buffer is cut to the buffer's length,
// with the result 316.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/descriptors.h"
#include "host/files.h"
#include "host/modules.h"
#include "host/service_entry.h"
#include "zphost.h"

namespace {

constexpr size_t LargestFile = 16u << 20;

std::optional<std::string> ReadFile(const std::string &path) {
    int fd = zphost::OpenDescriptor(path.c_str(), O_RDONLY);
    if (fd < 0) return std::nullopt;
    std::string contents;
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || contents.size() + static_cast<size_t>(n) > LargestFile) {
            close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        contents.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    return contents;
}

std::string ProgramDirectory() {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    std::string program(path, static_cast<size_t>(n));
    return program.substr(0, program.rfind('/'));
}

// The contents of the message file `name`, searched as the format comment says.
std::optional<std::string> FindMessageFile(const char *name) {
    if (std::strchr(name, '/')) return ReadFile(name);
    std::vector<std::string> directories{ProgramDirectory()};
    if (const char *path = std::getenv("ZORP_MSGPATH")) {
        for (std::string_view rest = path; !rest.empty();) {
            size_t colon = rest.find(':');
            directories.emplace_back(rest.substr(0, colon));
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
    }
    if (!zphost::HostLibraryDirectory().empty())
        directories.push_back(zphost::HostLibraryDirectory() + "/../share/zorpapi");
    for (const std::string &directory : directories) {
        if (directory.empty()) continue;
        if (auto contents = ReadFile(directory + "/" + name)) return contents;
    }
    return std::nullopt;
}

// The number of a line that begins a message, and where its text starts; nothing otherwise.
std::optional<unsigned> MessageStart(std::string_view line, size_t *textStart) {
    if (line.size() < 8 || line[7] != ':') return std::nullopt;
    for (size_t i = 0; i < 3; ++i)
        if (!std::isalnum(static_cast<unsigned char>(line[i]))) return std::nullopt;
    unsigned number = 0;
    for (size_t i = 3; i < 7; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(line[i]))) return std::nullopt;
        number = number * 10 + static_cast<unsigned>(line[i] - '0');
    }
    *textStart = line.size() > 8 && line[8] == ' ' ? 9 : 8;
    return number;
}

// The text of message `number` in `contents`, before insertion; nothing when it is not there.
std::optional<std::string> FindMessage(std::string_view contents, unsigned number) {
    std::optional<std::string> text;
    for (std::string_view rest = contents; !rest.empty();) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        size_t textStart = 0;
        if (auto start = MessageStart(line, &textStart)) {
            if (text) break; // the next message begins
            if (*start == number) text = std::string(line.substr(textStart)) + "\n";
        } else if (text) {
            text->append(line).push_back('\n');
        }
    }
    if (text) {
        while (text->size() >= 2 && (*text)[text->size() - 1] == '\n' && (*text)[text->size() - 2] == '\n')
            text->pop_back();
    }
    return text;
}

std::string Insert(const std::string &text, const char *const *insertions, uint16_t count) {
    std::string result;
    for (size_t i = 0; i < text.size(); ++i) {
        char next = i + 1 < text.size() ? text[i + 1] : '\0';
        if (text[i] == '%' && next >= '1' && next <= '9' && static_cast<uint16_t>(next - '0') <= count) {
            result += insertions[next - '1'];
            ++i;
        } else {
            result.push_back(text[i]);
        }
    }
    return result;
}

// Copies as much of `text` as fits: 0, or 316 when it was cut.
uint16_t Deliver(const std::string &text, char *buffer, uint16_t bufferLength, uint16_t *messageLength) {
    size_t length = text.size() < bufferLength ? text.size() : bufferLength;
    std::memcpy(buffer, text.data(), length);
    *messageLength = static_cast<uint16_t>(length);
    return length < text.size() ? ZP_ERROR_MR_MSG_TOO_LONG : ZP_NO_ERROR;
}

} // namespace

extern "C" uint16_t DosTrueGetMessage(const char *const *insertions, uint16_t insertionCount, char *buffer,
                                      uint16_t bufferLength, uint16_t number, const char *fileName,
                                      uint16_t *messageLength) {
    if (uint16_t rc = zphost::EnterService("DosTrueGetMessage")) return rc;
    if (!buffer || !messageLength || !fileName || insertionCount > 9 || (insertionCount != 0 && !insertions))
        return ZP_ERROR_INVALID_PARAMETER;
    for (uint16_t i = 0; i < insertionCount; ++i)
        if (!insertions[i]) return ZP_ERROR_INVALID_PARAMETER;

    auto contents = FindMessageFile(fileName);
    if (!contents) {
        Deliver("Message file " + std::string(fileName) + " cannot be found or read (message " +
                    std::to_string(number) + ").\n",
                buffer, bufferLength, messageLength);
        return ZP_ERROR_MR_UN_ACC_MSGF;
    }
    auto text = FindMessage(*contents, number);
    if (!text) {
        Deliver("Message " + std::to_string(number) + " cannot be found in message file " + fileName + ".\n", buffer,
                bufferLength, messageLength);
        return ZP_ERROR_MR_MID_NOT_FOUND;
    }
    return Deliver(Insert(*text, insertions, insertionCount), buffer, bufferLength, messageLength);
}

extern "C" uint16_t DosPutMessage(uint16_t handle, uint16_t length, const char *message) {
    if (uint16_t rc = zphost::EnterService("DosPutMessage")) return rc;
    uint16_t written;
    return zphost::WriteToHandle(handle, message, length, &written);
}
