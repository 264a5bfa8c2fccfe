// Windows only. The module imports Node-API from "node.exe" lazily; when the
// loader asks for that library, answer with the executable of the running
// process, whatever its name, so hosts that embed Node under another name
// (electron.exe, studio-host.exe) load the module too.
#ifdef _WIN32

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <delayimp.h>
#include <string.h>

namespace {

FARPROC WINAPI loadHook(unsigned int event, DelayLoadInfo* info) {
  if (event != dliNotePreLoadLibrary) return nullptr;
  if (_stricmp(info->szDll, "node.exe") != 0) return nullptr;
  return reinterpret_cast<FARPROC>(GetModuleHandleW(nullptr));
}

}  // namespace

extern "C" const PfnDliHook __pfnDliNotifyHook2 = loadHook;

#endif  // _WIN32
