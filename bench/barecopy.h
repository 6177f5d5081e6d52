// Benchmark baseline: the bare copy loop that the writer's line is compared with.
#pragma once

// Copies the 15-byte line into a 256-byte buffer `lines` times; compiled for speed.
__attribute__((noinline)) void BareLoop(int lines);
