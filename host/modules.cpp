// Modules: shared libraries loaded by name, with 16-bit per-process handles.
//
// A name with a '/' is a path.  A path that holds a lower-case letter is loaded exactly as
// written.  A path in capitals alone (as zpsubcom's upper-casing makes it) is tried as written and,
// when no file has that path, each of its components is matched without regard to case, and
// exactly one file must match the whole path.  Any other name is looked for as name.so or
// libname.so, letters compared without regard to case, in the directories of ZORP_LIBPATH and
// then in the directory of libzphost.so itself.  Every module is known by its canonical path, so
// one library has one handle however it was named.  Libraries are opened with RTLD_NODELETE: a
// handler of a module may run long after the module's last DosFreeModule, so a module stays
// mapped for the life of the process.
// A handle is valid while the module has loads not yet freed, or when the host found the module
// mapped without loading it (linked by the program, or a dependency); the same path always gets the
// same handle, and a forked child keeps its parent's handles (same mappings).
//
// Procedures: only what the module itself defines counts, never a symbol of one of its
// dependencies (a module that links the library must not offer the library's exports as its own):
// the exact symbol first, then a symbol that the module defines (read from its file's dynamic
// symbol table) whose name equals the one asked for without regard to case, since registries keep
// procedure names upper-cased.
#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/descriptors.h"
#include "host/diagnostics.h"
#include "host/modules.h"
#include "host/service_entry.h"
#include "zphost.h"

namespace {

struct Module {
    std::string path;        // canonical
    void *library = nullptr; // the dlopen handle (the same for every dlopen of it)
    uint32_t loads = 0;      // DosLoadModule calls not yet freed; they share one reference
    bool pinned = false;     // found mapped by DosGetModHandle; that reference is kept
    bool symbolsRead = false;
    std::vector<std::string> definedNames; // exported definitions, from the file's .dynsym

    bool Valid() const { return loads > 0 || pinned; }
};

struct ModuleTable;
ModuleTable &Table();

// The process's modules; handle = index + 1.  Entries are never removed, so a Module pointer
// stays valid once found.
struct ModuleTable {
    std::mutex lock;
    std::vector<std::unique_ptr<Module>> modules;
    // Names already resolved (upper-cased, with the ZORP_LIBPATH they were resolved under): a
    // module that is loaded is found by its name without searching the file system again, as the
    // registries ask for their modules on every call.
    std::map<std::string, uint16_t> resolvedNames;

    ModuleTable() {
        // A fork while another thread holds the lock must not leave the child's copy locked.
        pthread_atfork([] { Table().lock.lock(); }, [] { Table().lock.unlock(); }, [] { Table().lock.unlock(); });
    }
};

// Never destroyed: a thread of the process (a keeper thread, an exit thread) may load modules
// while the process exits and the destructors of static objects run.
ModuleTable &Table() {
    static ModuleTable &table = *new ModuleTable;
    return table;
}

constexpr uint16_t MaxModules = 0xFFFF;

Module *ByHandle(uint16_t handle) {
    auto &modules = Table().modules;
    return handle >= 1 && handle <= modules.size() ? modules[handle - 1].get() : nullptr;
}

std::optional<uint16_t> HandleOfPath(const std::string &path) {
    auto &modules = Table().modules;
    for (size_t i = 0; i < modules.size(); ++i)
        if (modules[i]->path == path) return static_cast<uint16_t>(i + 1);
    return std::nullopt;
}

bool EqualIgnoringCase(const char *a, const char *b) { return strcasecmp(a, b) == 0; }

bool IsPath(const char *name) { return std::strchr(name, '/') != nullptr; }

bool HasLowerCase(const std::string &text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

std::optional<std::string> Canonical(const std::string &path) {
    char *resolved = realpath(path.c_str(), nullptr);
    if (!resolved) return std::nullopt;
    std::string out(resolved);
    free(resolved);
    struct stat st;
    if (stat(out.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return out;
}

std::string LibraryPath() {
    const char *libpath = getenv("ZORP_LIBPATH");
    return libpath ? libpath : "";
}

std::vector<std::string> SearchDirectories(const std::string &libpath) {
    std::vector<std::string> dirs;
    size_t start = 0;
    while (start < libpath.size()) {
        size_t end = libpath.find(':', start);
        if (end == std::string::npos) end = libpath.size();
        if (end > start) dirs.push_back(libpath.substr(start, end - start));
        start = end + 1;
    }
    if (!zphost::HostLibraryDirectory().empty()) dirs.push_back(zphost::HostLibraryDirectory());
    return dirs;
}

// The file in `dir` named name.so or libname.so, an exact spelling preferred over other cases.
std::optional<std::string> FindInDirectory(const std::string &dir, const std::string &name) {
    const std::string plain = name + ".so", prefixed = "lib" + name + ".so";
    for (const auto &exact : {plain, prefixed})
        if (auto path = Canonical(dir + "/" + exact)) return path;
    DIR *listing = zphost::OpenDirectory(dir.c_str());
    if (!listing) return std::nullopt;
    std::vector<std::string> matches;
    while (dirent *entry = readdir(listing))
        if (EqualIgnoringCase(entry->d_name, plain.c_str()) || EqualIgnoringCase(entry->d_name, prefixed.c_str()))
            matches.emplace_back(entry->d_name);
    closedir(listing);
    std::sort(matches.begin(), matches.end()); // the same choice every time
    for (const auto &match : matches)
        if (auto path = Canonical(dir + "/" + match)) return path;
    return std::nullopt;
}

// How a module name is remembered: a path as it is, a bare name upper-cased with the library path.
std::string NameKey(const char *name) {
    if (IsPath(name)) return name;
    std::string key(name);
    for (char &c : key)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return key + '\0' + LibraryPath();
}

std::string Joined(const std::string &directory, const std::string &entry) {
    if (directory.empty()) return entry;
    return directory.back() == '/' ? directory + entry : directory + "/" + entry;
}

// Adds to `found` the canonical paths of the files below `directory` whose components from
// `next` on equal those of `components` without regard to case; stops once it has more than one.
void MatchComponents(const std::string &directory, const std::vector<std::string> &components, size_t next,
                     std::vector<std::string> &found) {
    if (found.size() > 1) return;
    if (next == components.size()) {
        auto file = Canonical(directory);
        if (file && std::find(found.begin(), found.end(), *file) == found.end()) found.push_back(*file);
        return;
    }
    const std::string &component = components[next];
    if (component == "." || component == "..")
        return MatchComponents(Joined(directory, component), components, next + 1, found);
    DIR *listing = zphost::OpenDirectory(directory.empty() ? "." : directory.c_str());
    if (!listing) return;
    std::vector<std::string> matches;
    while (dirent *entry = readdir(listing))
        if (EqualIgnoringCase(entry->d_name, component.c_str())) matches.emplace_back(entry->d_name);
    closedir(listing);
    for (const auto &match : matches) MatchComponents(Joined(directory, match), components, next + 1, found);
}

// The canonical path of the library at `path`: as written; for a path in capitals alone that no
// file has, the one file whose path equals it without regard to case (none when no file or several
// do; names of one file count once).  A path with a lower-case letter was written with its case
// meant, so a file that differs from it only in case is another file.
std::optional<std::string> LocatePath(const std::string &path) {
    struct stat st;
    if (HasLowerCase(path) || stat(path.c_str(), &st) == 0) return Canonical(path);
    std::vector<std::string> components;
    for (size_t start = 0; start <= path.size();) {
        size_t end = std::min(path.find('/', start), path.size());
        if (end > start) components.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    std::vector<std::string> found;
    MatchComponents(path[0] == '/' ? "/" : "", components, 0, found);
    if (found.size() != 1) return std::nullopt;
    return found[0];
}

// The canonical path of the library that `name` names, if there is one.
std::optional<std::string> Locate(const char *name) {
    if (IsPath(name)) return LocatePath(name);
    for (const auto &dir : SearchDirectories(LibraryPath()))
        if (auto path = FindInDirectory(dir, name)) return path;
    return std::nullopt;
}

// The module that `name` was last resolved to, while it is valid.  Called locked.
Module *KnownByName(const std::string &key, uint16_t *handle) {
    auto found = Table().resolvedNames.find(key);
    if (found == Table().resolvedNames.end()) return nullptr;
    Module *module = ByHandle(found->second);
    if (!module->Valid()) return nullptr;
    *handle = found->second;
    return module;
}

// The entry of `path`, made when it has none, remembered under `key`; null when the table is
// full.  Called locked.
Module *Enter(const std::string &key, const std::string &path, uint16_t *handle) {
    auto &modules = Table().modules;
    if (auto known = HandleOfPath(path)) {
        *handle = *known;
    } else {
        if (modules.size() >= MaxModules) return nullptr;
        modules.push_back(std::make_unique<Module>());
        modules.back()->path = path;
        *handle = static_cast<uint16_t>(modules.size());
    }
    Table().resolvedNames[key] = *handle;
    return ByHandle(*handle);
}

// ---- The defined names of a module, from the dynamic symbol table of its file ------------------

bool ReadAt(int fd, void *buffer, size_t size, off_t offset) {
    return pread(fd, buffer, size, offset) == static_cast<ssize_t>(size);
}

// True when `size` bytes at `offset` lie inside a file of `fileSize` bytes (no overflow).
bool Within(uint64_t offset, uint64_t size, uint64_t fileSize) {
    return offset <= fileSize && size <= fileSize - offset;
}

bool IsExportedDefinition(const ElfW(Sym) & symbol) {
    unsigned binding = ELF64_ST_BIND(symbol.st_info), type = ELF64_ST_TYPE(symbol.st_info);
    bool visibleBinding = binding == STB_GLOBAL || binding == STB_WEAK || binding == STB_GNU_UNIQUE;
    bool callableOrData = type == STT_FUNC || type == STT_OBJECT || type == STT_GNU_IFUNC;
    return symbol.st_shndx != SHN_UNDEF && visibleBinding && callableOrData &&
           ELF64_ST_VISIBILITY(symbol.st_other) != STV_HIDDEN;
}

// Every name the file defines for others to use; empty when the file cannot be read as an ELF
// shared object of this machine's class.  Offsets from the file are checked before use.
std::vector<std::string> ReadDefinedNames(const std::string &path) {
    std::vector<std::string> names;
    int fd = zphost::OpenDescriptor(path.c_str(), O_RDONLY);
    if (fd < 0) return names;
    struct stat st;
    ElfW(Ehdr) header;
    bool ok = fstat(fd, &st) == 0 && ReadAt(fd, &header, sizeof header, 0) &&
              std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_ident[EI_CLASS] == ELFCLASS64 &&
              header.e_shentsize == sizeof(ElfW(Shdr)) && header.e_shoff > 0;
    std::vector<ElfW(Shdr)> sections;
    if (ok) {
        sections.resize(header.e_shnum);
        uint64_t bytes = uint64_t(header.e_shnum) * sizeof(ElfW(Shdr));
        ok = Within(header.e_shoff, bytes, uint64_t(st.st_size)) &&
             ReadAt(fd, sections.data(), bytes, static_cast<off_t>(header.e_shoff));
    }
    for (const auto &section : ok ? sections : std::vector<ElfW(Shdr)>{}) {
        if (section.sh_type != SHT_DYNSYM || section.sh_entsize != sizeof(ElfW(Sym)) ||
            section.sh_link >= sections.size())
            continue;
        const auto &strings = sections[section.sh_link];
        if (!Within(section.sh_offset, section.sh_size, uint64_t(st.st_size)) ||
            !Within(strings.sh_offset, strings.sh_size, uint64_t(st.st_size)))
            break;
        std::vector<ElfW(Sym)> symbols(section.sh_size / sizeof(ElfW(Sym)));
        std::string text(strings.sh_size, '\0');
        if (!ReadAt(fd, symbols.data(), symbols.size() * sizeof(ElfW(Sym)), static_cast<off_t>(section.sh_offset)) ||
            !ReadAt(fd, text.data(), text.size(), static_cast<off_t>(strings.sh_offset)))
            break;
        for (const auto &symbol : symbols) {
            if (!IsExportedDefinition(symbol) || symbol.st_name >= text.size()) continue;
            names.emplace_back(text.c_str() + symbol.st_name); // c_str() ends in a NUL whatever the file holds
        }
        break;
    }
    close(fd);
    return names;
}

// The module's own definition whose name equals `procedure` without regard to case, if any.
std::optional<std::string> DefinedNameIgnoringCase(Module &module, const char *procedure) {
    std::lock_guard guard(Table().lock);
    if (!module.symbolsRead) {
        module.definedNames = ReadDefinedNames(module.path);
        module.symbolsRead = true;
    }
    for (const auto &name : module.definedNames)
        if (EqualIgnoringCase(name.c_str(), procedure)) return name;
    return std::nullopt;
}

// The address of `procedure` when the module that `library` opened defines it itself: dlsym on a
// handle searches the module's whole dependency tree, so the object that holds the address found
// must be the module.
void *OwnSymbol(void *library, const char *procedure) {
    void *address = dlsym(library, procedure);
    link_map *own = nullptr, *holder = nullptr;
    Dl_info info{};
    if (!address || dlinfo(library, RTLD_DI_LINKMAP, &own) != 0 ||
        !dladdr1(address, &info, reinterpret_cast<void **>(&holder), RTLD_DL_LINKMAP) || holder != own)
        return nullptr;
    return address;
}

// With diagnostics on: one line that names the module, each place looked in and the loader's
// error (dlerror after a failed dlopen of a file found, or that no file was found).
void ReportLoadFailure(const char *name, const std::optional<std::string> &path) {
    if (!zphost::DebugEnabled()) return;
    std::string places;
    if (IsPath(name)) {
        places = name;
        if (!HasLowerCase(places)) places += " (letters in any case)";
    } else {
        for (const auto &dir : SearchDirectories(LibraryPath())) {
            if (!places.empty()) places += ", ";
            places += dir + "/" + name + ".so, " + dir + "/lib" + name + ".so";
        }
        places += " (letters in any case)";
    }
    const char *loaderError = path ? dlerror() : nullptr;
    std::string error = loaderError ? loaderError : path ? "the loader gave no reason" : "no such file";
    zphost::DebugLine(std::string("cannot load module ") + name + ": looked in " + places + ": " + error);
}

void CopyFailName(char *failName, uint16_t failNameLength, const char *name) {
    if (!failName || failNameLength == 0) return;
    size_t length = name ? std::min<size_t>(std::strlen(name), failNameLength - 1u) : 0;
    if (length) std::memcpy(failName, name, length);
    failName[length] = '\0';
}

} // namespace

// Never destroyed, like the module table.
const std::string &zphost::HostLibraryDirectory() {
    static const std::string &directory = *new std::string([] {
        Dl_info info{};
        if (!dladdr(reinterpret_cast<void *>(&DosLoadModule), &info) || !info.dli_fname) return std::string();
        auto path = Canonical(info.dli_fname);
        return path ? path->substr(0, path->rfind('/')) : std::string();
    }());
    return directory;
}

extern "C" {

uint16_t DosLoadModule(char *failName, uint16_t failNameLength, const char *name, uint16_t *module) {
    if (uint16_t rc = zphost::EnterService("DosLoadModule")) return rc;
    if (!module) return ZP_ERROR_INVALID_PARAMETER;
    if (!name || !*name) {
        zphost::DebugLine("cannot load a module without a name");
        CopyFailName(failName, failNameLength, name);
        return ZP_ERROR_MOD_NOT_FOUND;
    }
    const std::string key = NameKey(name);
    {
        std::lock_guard guard(Table().lock);
        uint16_t handle;
        Module *known = KnownByName(key, &handle);
        if (known && known->loads > 0) {
            ++known->loads;
            *module = handle;
            return ZP_NO_ERROR;
        }
    }
    auto path = Locate(name);
    // Opened without the table's lock: the library's constructors may call the host again.
    void *library = path ? dlopen(path->c_str(), RTLD_NOW | RTLD_NODELETE) : nullptr;
    if (!library) {
        ReportLoadFailure(name, path);
        CopyFailName(failName, failNameLength, name);
        return ZP_ERROR_MOD_NOT_FOUND;
    }
    std::unique_lock guard(Table().lock);
    uint16_t handle;
    Module *entry = Enter(key, *path, &handle);
    bool extraReference = !entry || entry->loads > 0; // loads share one reference
    if (entry) {
        entry->library = library;
        ++entry->loads;
    }
    guard.unlock();
    if (extraReference) dlclose(library);
    if (!entry) return ZP_ERROR_NOT_ENOUGH_MEMORY;
    *module = handle;
    return ZP_NO_ERROR;
}

uint16_t DosGetModHandle(const char *name, uint16_t *module) {
    if (uint16_t rc = zphost::EnterService("DosGetModHandle")) return rc;
    if (!module) return ZP_ERROR_INVALID_PARAMETER;
    if (!name || !*name) return ZP_ERROR_MOD_NOT_FOUND;
    const std::string key = NameKey(name);
    {
        std::lock_guard guard(Table().lock);
        uint16_t handle;
        if (KnownByName(key, &handle)) {
            *module = handle;
            return ZP_NO_ERROR;
        }
    }
    auto path = Locate(name);
    if (!path) return ZP_ERROR_MOD_NOT_FOUND;
    {
        std::lock_guard guard(Table().lock);
        auto handle = HandleOfPath(*path);
        if (handle && ByHandle(*handle)->Valid()) {
            Table().resolvedNames[key] = *handle;
            *module = *handle;
            return ZP_NO_ERROR;
        }
    }
    // Not loaded through the host, but perhaps mapped all the same (linked by the program, a
    // dependency, or freed but kept mapped): RTLD_NOLOAD finds it without loading anything.
    void *library = dlopen(path->c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    if (!library) return ZP_ERROR_MOD_NOT_FOUND;
    std::unique_lock guard(Table().lock);
    uint16_t handle;
    Module *entry = Enter(key, *path, &handle);
    bool keep = entry && !entry->pinned;
    if (keep) {
        entry->library = library;
        entry->pinned = true;
    }
    guard.unlock();
    if (!keep) dlclose(library); // a reference we already hold, or no room for it
    if (!entry) return ZP_ERROR_NOT_ENOUGH_MEMORY;
    *module = handle;
    return ZP_NO_ERROR;
}

uint16_t DosGetProcAddr(uint16_t module, const char *procedure, void **address) {
    if (uint16_t rc = zphost::EnterService("DosGetProcAddr")) return rc;
    Module *entry;
    void *library = nullptr;
    {
        std::lock_guard guard(Table().lock);
        entry = ByHandle(module);
        if (entry && entry->Valid()) library = entry->library;
    }
    if (!library) return ZP_ERROR_INVALID_HANDLE;
    if (!procedure || !*procedure) return ZP_ERROR_PROC_NOT_FOUND;
    if (!address) return ZP_ERROR_INVALID_PARAMETER;
    void *found = OwnSymbol(library, procedure);
    if (!found) {
        if (auto name = DefinedNameIgnoringCase(*entry, procedure)) found = OwnSymbol(library, name->c_str());
    }
    if (!found) return ZP_ERROR_PROC_NOT_FOUND;
    *address = found;
    return ZP_NO_ERROR;
}

uint16_t DosFreeModule(uint16_t module) {
    if (uint16_t rc = zphost::EnterService("DosFreeModule")) return rc;
    void *release = nullptr;
    {
        std::lock_guard guard(Table().lock);
        Module *entry = ByHandle(module);
        if (!entry || !entry->Valid()) return ZP_ERROR_INVALID_HANDLE;
        // A module that the host found mapped but did not load has no load to give back: the
        // host never closes what it did not open.  The last load gives back the loads' reference.
        if (entry->loads > 0 && --entry->loads == 0) release = entry->library;
    }
    // Closed outside the lock (the loader's lock is taken before ours in constructors that call
    // the host); RTLD_NODELETE keeps the library mapped, so its code and data stay where they are.
    if (release) dlclose(release);
    return ZP_NO_ERROR;
}

} // extern "C"
