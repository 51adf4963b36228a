// The library as a component: registration in a registry directory, the
// class factory, the unload answer and the version record.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "control/live_controls.h"
#include "ravodur/dispatch.h"
#include "ravodur/ravodur.h"
#include "ravodur/version.h"
#include "util/atomic_file.h"

namespace {

namespace fs = std::filesystem;

std::atomic<long> g_server_locks{0};

fs::path RegistryDirectory() {
  if (const char* dir = std::getenv("RAVODUR_REGISTRY"); dir != nullptr && *dir != '\0') return dir;
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config == '/')
    return fs::path(config) / "ravodur" / "registry";
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : ".") / ".config" / "ravodur" / "registry";
}

// The file this code was loaded from: the shared library, or the program a
// static copy was linked into.
std::string LibraryPath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&DllRegisterServer), &info) != 0 &&
      info.dli_fname != nullptr) {
    std::error_code ec;
    const fs::path p = fs::canonical(info.dli_fname, ec);
    return ec ? std::string(info.dli_fname) : p.string();
  }
  return "";
}

struct Entry {
  fs::path file;
  std::string content;
};

// What registration writes: the class, the type library and its interfaces.
std::vector<Entry> Entries() {
  const auto& lib = ravodur::dispatch::GetTypeLibrary();
  const fs::path dir = RegistryDirectory();
  const std::string version =
      std::to_string(lib.major_version) + "." + std::to_string(lib.minor_version);
  std::vector<Entry> entries;
  entries.push_back({dir / "CLSID" / lib.clsid,
                     std::string("name=") + lib.class_name + "\nserver=" + LibraryPath() +
                         "\ntypelib=" + lib.libid + "\nversion=" + version + "\ncontrol=1\n"});
  char lcid[8];
  std::snprintf(lcid, sizeof(lcid), "%04X", lib.lcid);
  entries.push_back({dir / "TypeLib" / lib.libid,
                     std::string("name=") + lib.name + "\nhelp=" + lib.help_string + "\nversion=" +
                         version + "\nlcid=" + lcid + "\npath=" + LibraryPath() + "\ncontrol=1\n"});
  for (const auto& i : lib.interfaces) {
    entries.push_back({dir / "Interface" / i.iid,
                       std::string("name=") + i.name + "\ntypelib=" + lib.libid + "\n"});
  }
  return entries;
}

ravodur_control* CreateInstance() {
  return ravodur_create();
}

void LockServer(int lock) {
  if (lock != 0) {
    ++g_server_locks;
    return;
  }
  // An unlock without a lock is ignored; check and decrement in one step so
  // two racing unlocks cannot both pass the check.
  long held = g_server_locks.load();
  while (held > 0 && !g_server_locks.compare_exchange_weak(held, held - 1)) {
  }
}

const ravodur_class_factory kFactory = {CreateInstance, LockServer};

const ravodur_version_record kVersionRecord = {
    {RAVODUR_VERSION_MAJOR, RAVODUR_VERSION_MINOR, RAVODUR_VERSION_PATCH, 0},
    {RAVODUR_VERSION_MAJOR, RAVODUR_VERSION_MINOR, RAVODUR_VERSION_PATCH, 0},
    // Shown as major.minor with two digits: "1.00".
    RAVODUR_VERSION_SHOWN,
    "Ravodur",
    "Ravodur",
    RAVODUR_LIBRARY_FILE,
    0x0411,
    1200,
    1,
};

}  // namespace

extern "C" {

int32_t DllRegisterServer(void) {
  try {
    for (const Entry& e : Entries()) {
      fs::create_directories(e.file.parent_path());
      ravodur::util::ReplaceFile(e.file.string(), e.content);
    }
    return RAVODUR_S_OK;
  } catch (...) {
    return RAVODUR_E_FAIL;
  }
}

int32_t DllUnregisterServer(void) {
  try {
    for (const Entry& e : Entries()) {
      fs::remove(e.file);
      // Folders that registration made and that are now empty go too.
      std::error_code ec;
      if (fs::is_empty(e.file.parent_path(), ec)) fs::remove(e.file.parent_path(), ec);
    }
    return RAVODUR_S_OK;
  } catch (...) {
    return RAVODUR_E_FAIL;
  }
}

int32_t DllGetClassObject(const char* clsid, const char* iid, void** ppv) {
  if (ppv == nullptr) return RAVODUR_E_POINTER;
  *ppv = nullptr;
  if (clsid == nullptr || std::strcmp(clsid, ravodur::dispatch::GetTypeLibrary().clsid) != 0)
    return RAVODUR_CLASS_E_CLASSNOTAVAILABLE;
  if (iid == nullptr || std::strcmp(iid, RAVODUR_IID_ICLASSFACTORY) != 0)
    return RAVODUR_E_NOINTERFACE;
  *ppv = const_cast<ravodur_class_factory*>(&kFactory);
  return RAVODUR_S_OK;
}

int32_t DllCanUnloadNow(void) {
  return ravodur::LiveControls() == 0 && g_server_locks == 0 ? RAVODUR_S_OK : RAVODUR_S_FALSE;
}

const ravodur_version_record* ravodur_get_version_record(void) {
  return &kVersionRecord;
}

const char* ravodur_version(void) {
  return RAVODUR_VERSION_STRING;
}

}  // extern "C"
