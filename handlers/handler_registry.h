// The subcommand-handler and exit registries: two lists of StoredHandlerEntry records, each in a
// registry segment of its own, with the same record, lookups and rules.  Every routine here except
// the register, query and resolve routines runs inside the caller's global-lock bracket.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/call_cache.h"
#include "zorpapi.h"

namespace zorp {

// The stored record: four leading far pointers for the arena (link, name, module, procedure),
// followed directly in the segment by its strings.  procaddr holds a native code address, valid
// only in the process that registered or resolved it.
static_assert(sizeof(StoredHandlerEntry) == 40);
static_assert(offsetof(StoredHandlerEntry, userArea) == 16);
static_assert(offsetof(StoredHandlerEntry, procaddr) == 24);
static_assert(offsetof(StoredHandlerEntry, modhand) == 32);
static_assert(offsetof(StoredHandlerEntry, Session) == 38);
constexpr uint16_t HandlerEntrySize = sizeof(StoredHandlerEntry);

enum class HandlerKind : uint16_t { Subcommand = 0, Exit = 1 };

// A registry's selector variable and list head in the shared data segment.
struct HandlerRegistry {
    ZpSelector *segment;
    ZpFarPtr *head;
};
HandlerRegistry RegistryOf(HandlerKind kind);

// The record a far pointer names (records lie at any offset: the packed type has alignment 1).
inline StoredHandlerEntry *EntryAt(ZpFarPtr at) { return static_cast<StoredHandlerEntry *>(ZpFarToPointer(at)); }
// A stored string, or null for a null far pointer.
inline const char *TextAt(ZpFarPtr at) { return static_cast<const char *>(ZpFarToPointer(at)); }
// Record size plus each stored string with its NUL: what ArenaFree removes.
uint16_t HandlerBlockSize(const StoredHandlerEntry &entry);
// A module name that makes a registration a module registration (not null, not empty).
inline bool HasText(const char *text) { return text != nullptr && text[0] != '\0'; }

// Lookups; 0 when nothing matches.  A null or empty module name counts as empty.
ZpFarPtr FindOwnHandler(const char *name, HandlerKind kind);
ZpFarPtr FindModuleHandler(const char *name, const char *dllname, HandlerKind kind);
ZpFarPtr FindHandler(const char *name, const char *dllname, HandlerKind kind);

// 0 = the name is free, 10 = others hold it, 30 = the caller (or the module) already holds it.
uint16_t CheckAddressDuplicate(const HandlerEntry &block, HandlerKind kind);
uint16_t CheckModuleDuplicate(const HandlerEntry &block, HandlerKind kind);

// Exports' bodies; each returns the family's result code.
uint16_t RegisterHandler(const HandlerEntry *block, HandlerKind kind);
uint16_t DropHandler(const char *name, const char *dllname, HandlerKind kind);
uint16_t QueryHandler(const char *name, const char *dllname, uint16_t *registeredFlag, unsigned char *userArea,
                      HandlerKind kind);
// Looks the handler up and resolves it in the calling process under its own bracket; on 0 the
// callable address, copied while the lock was held, is in *address.  *stamp (when not null)
// receives the state of the registries that the lookup saw.
uint16_t ResolveHandler(const char *name, const char *dllname, HandlerKind kind, void **address,
                        RegistryStamp *stamp = nullptr);

} // namespace zorp

// Exit routine added by every registration by address: removes the ending process's address
// registrations from both registries.
extern "C" __attribute__((visibility("default"))) void EndingProcessSweep(uint16_t terminationCode);
