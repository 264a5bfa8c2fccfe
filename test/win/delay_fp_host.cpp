// Calls functions of its own through the route the module takes to
// Node-API: imported from "node.exe" by a dlltool -y delay-import library,
// resolved through mingw-w64's __delayLoadHelper2, and mapped to this
// executable by the module's load hook (src/addon/win_delay_load_hook.cpp).
// The first call of each goes through the helper; the floating-point
// arguments must arrive as they were passed.
//   delay_fp_host.exe [mixed]   prints what arrived; exit 0 when all did
#include <stdio.h>
#include <string.h>
#include <windows.h>

extern "C" {
// Exported as quorvexFp4 and quorvexFpMixed (delay_fp_host.def).
__declspec(dllexport) double quorvexFp4Impl(double a, double b, double c, double d) {
  return a * 1000 + b * 100 + c * 10 + d;
}
// The shape of napi_create_double: the double is the second argument (xmm1).
__declspec(dllexport) double quorvexFpMixedImpl(void* env, double value, double* result) {
  *result = value;
  return env ? value : -1;
}

// The same functions, taken from "node.exe" through the delay-import library.
double quorvexFp4(double a, double b, double c, double d);
double quorvexFpMixed(void* env, double value, double* result);
}

// Volatile operands: the compiler must load them into xmm0-xmm3 at the call.
static volatile double one = 1, two = 2, three = 3, four = 4, seven = 7.25;

static bool fp4() {
  double r = quorvexFp4(one, two, three, four);
  printf("quorvexFp4(1, 2, 3, 4) gave %.17g (1234 expected)\n", r);
  return r == 1234;
}

static bool mixed() {
  double copied = 0;
  double r = quorvexFpMixed(&copied, seven, &copied);
  printf("quorvexFpMixed(p, 7.25, p) gave %.17g, copied %.17g (7.25 expected)\n", r, copied);
  return r == 7.25 && copied == 7.25;
}

// "mixed" first: the call that loads "node.exe" is the napi_create_double
// shape; otherwise the four-double one. Then both again, already resolved.
int main(int argc, char** argv) {
  bool mixedFirst = argc > 1 && strcmp(argv[1], "mixed") == 0;
  bool ok = mixedFirst ? mixed() & fp4() : fp4() & mixed();
  ok = fp4() & mixed() & ok;
  printf("node.exe resolved to %s\n",
         GetModuleHandleA("node.exe") ? "a module named node.exe" : "this executable");
  return ok ? 0 : 1;
}
