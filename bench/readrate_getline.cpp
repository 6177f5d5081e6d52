// The peer of readrate in C++: lines read with std::getline from an ifstream or std::cin.
#include <fstream>
#include <iostream>
#include <string>

int main(int argc, char **argv) {
  std::ios::sync_with_stdio(false);
  std::ifstream file;
  bool useStdin = argc < 2 || std::string(argv[1]) == "-";
  if (!useStdin)
    file.open(argv[1], std::ios::binary);
  std::istream &in = useStdin ? std::cin : file;
  std::string line;
  unsigned long lines = 0, bytes = 0;
  while (std::getline(in, line)) {
    bytes += line.size();
    ++lines;
  }
  std::cout << lines << ' ' << bytes << '\n';
  return 0;
}
