// The peer of readrate on the C runtime (msvcrt): lines read with fgets into a 256-byte array.
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
  FILE *f = argc > 1 && strcmp(argv[1], "-") != 0 ? fopen(argv[1], "rb") : stdin;
  if (!f)
    return 2;
  char line[256];
  unsigned long lines = 0, bytes = 0;
  while (fgets(line, sizeof line, f)) {
    bytes += strlen(line);
    ++lines;
  }
  printf("%lu %lu\n", lines, bytes);
  return 0;
}
