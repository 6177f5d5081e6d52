// The peer of examples/wc in C on msvcrt: the same counts and output, the bytes taken with getc.
#include <stdio.h>

static int Count(FILE *f, unsigned long long c[3]) {
  int ch, inWord = 0;
  while ((ch = getc(f)) != EOF) {
    ++c[2];
    if (ch == '\n')
      ++c[0];
    if (ch == ' ' || (ch >= '\t' && ch <= '\r')) {
      inWord = 0;
    } else if (ch > ' ' && ch < 0x7F) {
      c[1] += !inWord;
      inWord = 1;
    }
  }
  return ferror(f) ? 1 : 0;
}

int main(int argc, char **argv) {
  unsigned long long total[3] = {0, 0, 0};
  int failed = 0;
  if (argc < 2) {
    Count(stdin, total);
    printf("%llu %llu %llu\n", total[0], total[1], total[2]);
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    FILE *f = fopen(argv[i], "rb");
    if (!f) {
      fprintf(stderr, "wc: %s: cannot open\n", argv[i]);
      failed = 1;
      continue;
    }
    unsigned long long c[3] = {0, 0, 0};
    failed |= Count(f, c);
    fclose(f);
    printf("%llu %llu %llu %s\n", c[0], c[1], c[2], argv[i]);
    for (int k = 0; k < 3; ++k)
      total[k] += c[k];
  }
  if (argc > 2)
    printf("%llu %llu %llu total\n", total[0], total[1], total[2]);
  return failed;
}
