/* Loads the module in a process without Node and calls its version entry:
 *   api_version.exe MODULE.node   prints the Node-API version it reports
 * The Node-API imports are delay-loaded, so the file loads without node.exe
 * and the version entry, which calls no Node-API function, runs. */
#include <stdio.h>
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: api_version MODULE\n");
    return 2;
  }
  HMODULE module = LoadLibraryW(argv[1]);
  if (!module) {
    fprintf(stderr, "LoadLibrary failed: error %lu\n", GetLastError());
    return 3;
  }
  int (*version)(void) =
      (int (*)(void))(void (*)(void))GetProcAddress(module, "node_api_module_get_api_version_v1");
  if (!version || !GetProcAddress(module, "napi_register_module_v1")) {
    fprintf(stderr, "entry points missing\n");
    return 4;
  }
  int v = version();
  /* Loading and asking for the version must not have pulled node.exe in. */
  if (GetModuleHandleA("node.exe")) {
    fprintf(stderr, "node.exe was loaded\n");
    return 5;
  }
  printf("%d\n", v);
  return 0;
}
