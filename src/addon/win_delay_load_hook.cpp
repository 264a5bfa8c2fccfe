// Windows only. The module imports Node-API from "node.exe" lazily; when the
// loader asks for that library, answer with the executable of the running
// process, whatever its name, so hosts that embed Node under another name
// (electron.exe, studio-host.exe) load the module too.
#ifdef _WIN32

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After windows.h, whose types it uses without including it.
#include <delayimp.h>
#include <string.h>

// QUORVEX_NO_LOAD_HOOK leaves the hook out, only to show what it is for.
#ifndef QUORVEX_NO_LOAD_HOOK

namespace {

FARPROC WINAPI loadHook(unsigned int event, DelayLoadInfo* info) {
  if (event != dliNotePreLoadLibrary) return nullptr;
  if (_stricmp(info->szDll, "node.exe") != 0) return nullptr;
  return reinterpret_cast<FARPROC>(GetModuleHandleW(nullptr));
}

}  // namespace

// delayimp.h declared it extern "C" (const for MSVC, writable for MinGW-w64):
// decltype keeps both.
decltype(__pfnDliNotifyHook2) __pfnDliNotifyHook2 = loadHook;

#endif  // QUORVEX_NO_LOAD_HOOK

#if defined(__MINGW32__) && defined(__x86_64__)
// The x86-64 thunks of binutils' delay-import libraries save the integer
// argument registers around __delayLoadHelper2 but not xmm0-xmm3, so the
// first call of a function taking a double (napi_create_double's value is in
// xmm1) gets whatever the resolution left there (mingw-w64's helper zeroes
// xmm0 itself; under Wine xmm1 came back as garbage). Linked with
// -Wl,--wrap=__delayLoadHelper2, the thunks come here instead.
asm(R"(
    .text
    .p2align 4
    .globl __wrap___delayLoadHelper2
    .def __wrap___delayLoadHelper2; .scl 2; .type 32; .endef
    .seh_proc __wrap___delayLoadHelper2
__wrap___delayLoadHelper2:
    subq $0x68, %rsp
    .seh_stackalloc 0x68
    .seh_endprologue
    movdqa %xmm0, 0x20(%rsp)
    movdqa %xmm1, 0x30(%rsp)
    movdqa %xmm2, 0x40(%rsp)
    movdqa %xmm3, 0x50(%rsp)
    call __real___delayLoadHelper2
    movdqa 0x20(%rsp), %xmm0
    movdqa 0x30(%rsp), %xmm1
    movdqa 0x40(%rsp), %xmm2
    movdqa 0x50(%rsp), %xmm3
    addq $0x68, %rsp
    ret
    .seh_endproc
)");
#endif

#endif  // _WIN32
