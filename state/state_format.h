// The state file of `zorpd --state FILE` (zorpd-state(5)): the durable part of an instance.
//
// Every number is little-endian.  The file is a FileHeader, then the five sections in the order
// of SectionKind, each a SectionHeader followed by its payload: `recordCount` records, each a
// fixed part below followed by its variable bytes, packed one after the other without padding.
// The header's checksum covers its first 60 bytes; a section's covers its header's first 20
// bytes and its payload.  Checksums are CRC-32C (core/crc32c.h).  A reader refuses a file whose
// version is not StateFormatVersion: a change of any record below makes a new version.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zorpapi.h"

namespace zorp {

constexpr char StateMagic[8] = {'Z', 'O', 'R', 'P', 'S', 'T', 'A', 'T'};
constexpr uint32_t StateFormatVersion = 1;

struct __attribute__((packed)) StateFileHeader {
    char magic[8];         // StateMagic
    uint32_t version;      // StateFormatVersion
    uint32_t headerSize;   // sizeof(StateFileHeader)
    uint32_t uid;          // the user whose instance it is
    uint32_t sectionCount; // SectionCount
    uint64_t fileSize;     // bytes of the whole file
    uint64_t writtenAt;    // seconds since 1970 (UTC) when it was written
    uint8_t reserved[20];  // 0
    uint32_t headerCrc;    // CRC-32C of the 60 bytes before it
};
static_assert(sizeof(StateFileHeader) == 64 && offsetof(StateFileHeader, uid) == 16 &&
              offsetof(StateFileHeader, fileSize) == 24 && offsetof(StateFileHeader, headerCrc) == 60);

enum SectionKind : uint32_t {
    SectionQueues = 1,    // QueueRecord: created queues with their elements
    SectionFunctions = 2, // FunctionRecord: external functions registered by module
    SectionSubcoms = 3,   // HandlerRecord: subcommand handlers registered by module
    SectionExits = 4,     // HandlerRecord: exit handlers registered by module
    SectionMacros = 5,    // MacroRecord: the macrospace
};
constexpr uint32_t SectionCount = 5;

struct __attribute__((packed)) SectionHeader {
    uint32_t kind;        // SectionKind
    uint32_t recordCount; // records in the payload
    uint64_t payloadSize; // bytes of the payload
    uint32_t reserved;    // 0
    uint32_t crc;         // CRC-32C of the 20 bytes before it and of the payload
};
static_assert(sizeof(SectionHeader) == 24 && offsetof(SectionHeader, payloadSize) == 8 &&
              offsetof(SectionHeader, crc) == 20);
constexpr size_t SectionCrcCovers = offsetof(SectionHeader, crc);

// A created queue, in order of creation: its name (upper case, no NUL), then `elementCount`
// elements, each an ElementRecordHeader and its bytes, in the order of its pulls.
struct __attribute__((packed)) QueueRecord {
    uint16_t nameLength;
    uint16_t reserved; // 0
    uint32_t elementCount;
};
static_assert(sizeof(QueueRecord) == 8);

struct __attribute__((packed)) ElementRecordHeader {
    uint16_t length;      // data bytes that follow (at most 65,472)
    QueueTimestamp stamp; // when it was first added
    uint8_t reserved;     // 0
};
static_assert(sizeof(ElementRecordHeader) == 14 && offsetof(ElementRecordHeader, stamp) == 2);

// A function registered by module, oldest registration first: its name, module and procedure
// as the registry stores them (no NULs).
struct __attribute__((packed)) FunctionRecord {
    uint16_t nameLength;
    uint16_t moduleLength;
    uint16_t procedureLength;
    uint16_t reserved; // 0
};
static_assert(sizeof(FunctionRecord) == 8);

// A subcommand or exit handler registered by module, oldest registration first: name, module
// (dllname) and procedure (dllproc), no NULs.
struct __attribute__((packed)) HandlerRecord {
    uint16_t nameLength;
    uint16_t dllnameLength;
    uint16_t dllprocLength;
    uint16_t drop; // as in HandlerEntry
    unsigned char userArea[8];
};
static_assert(sizeof(HandlerRecord) == 16 && offsetof(HandlerRecord, userArea) == 8);

// A macro, in search-list order (the first is found first): its name (at most 256 bytes, no NUL)
// and its image's bytes.
struct __attribute__((packed)) MacroRecord {
    uint16_t nameLength;
    uint16_t position; // its search-order position as stored
    uint32_t imageSize;
};
static_assert(sizeof(MacroRecord) == 8);

} // namespace zorp
