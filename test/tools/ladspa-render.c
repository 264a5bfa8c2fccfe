/* A minimal LADSPA host for the tests: renders one plugin offline, for the
 * plugins sox's `ladspa` effect cannot run (one input, two outputs).
 *
 *   ladspa-render PLUGIN.so LABEL RATE OUTPUT CONTROLS < in.f32 > out.f32
 *
 * Mono float32 in, the plugin's OUTPUT-th audio output (from 0) out;
 * CONTROLS are the input control ports' values in port order, comma-separated.
 *
 * Buffers are connected as PulseAudio's module-ladspa-sink connects them:
 * unless the plugin says in-place is broken, its k-th output shares the k-th
 * input's buffer, so a plugin that reads its input after writing an output
 * renders here what it renders in the sink.
 */
#include <dlfcn.h>
#include <ladspa.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define BLOCK 1024
#define MAX_PORTS 64

static int fail(const char* what) {
  fprintf(stderr, "ladspa-render: %s\n", what);
  return 2;
}

int main(int argc, char** argv) {
  if (argc != 6) return fail("usage: ladspa-render PLUGIN.so LABEL RATE OUTPUT CONTROLS");
  void* lib = dlopen(argv[1], RTLD_NOW);
  if (!lib) return fail(dlerror());
  LADSPA_Descriptor_Function list = (LADSPA_Descriptor_Function)dlsym(lib, "ladspa_descriptor");
  if (!list) return fail("no ladspa_descriptor");
  const LADSPA_Descriptor* d = NULL;
  for (unsigned long i = 0; (d = list(i)) != NULL; ++i)
    if (strcmp(d->Label, argv[2]) == 0) break;
  if (!d) return fail("no plugin with that label");
  if (d->PortCount > MAX_PORTS) return fail("too many ports");
  const unsigned long rate = strtoul(argv[3], NULL, 10);
  const long wanted = strtol(argv[4], NULL, 10);
  LADSPA_Handle h = d->instantiate(d, rate);
  if (!h) return fail("instantiate failed");

  static LADSPA_Data controls[MAX_PORTS];
  static LADSPA_Data buffers[MAX_PORTS][BLOCK];
  char* cursor = argv[5];
  const int inPlace = !LADSPA_IS_INPLACE_BROKEN(d->Properties);
  long inputs = 0, outputs = 0;
  LADSPA_Data *in = NULL, *out = NULL;
  for (unsigned long p = 0; p < d->PortCount; ++p) {
    const LADSPA_PortDescriptor pd = d->PortDescriptors[p];
    if (LADSPA_IS_PORT_CONTROL(pd)) {
      if (LADSPA_IS_PORT_INPUT(pd)) {
        if (*cursor == '\0') return fail("too few control values");
        controls[p] = strtof(cursor, &cursor);
        if (*cursor == ',') ++cursor;
      }
      d->connect_port(h, p, &controls[p]);
    } else if (LADSPA_IS_PORT_INPUT(pd)) {
      if (inputs++ > 0) return fail("more than one audio input");
      in = buffers[0];
      d->connect_port(h, p, in);
    } else {
      LADSPA_Data* buffer = inPlace ? buffers[outputs] : buffers[MAX_PORTS / 2 + outputs];
      d->connect_port(h, p, buffer);
      if (outputs++ == wanted) out = buffer;
    }
  }
  if (!in || !out) return fail("no such audio input or output");
  if (d->activate) d->activate(h);
  size_t got;
  static float block[BLOCK];
  while ((got = fread(block, sizeof(float), BLOCK, stdin)) > 0) {
    /* The sink fills every shared buffer with the stream's channels; all
     * carry the same mono signal here. */
    for (long b = 0; b < (inPlace ? outputs : 1); ++b)
      for (size_t i = 0; i < got; ++i) buffers[b][i] = block[i];
    d->run(h, got);
    for (size_t i = 0; i < got; ++i) block[i] = out[i];
    if (fwrite(block, sizeof(float), got, stdout) != got) return fail("write failed");
  }
  if (d->cleanup) d->cleanup(h);
  return 0;
}
