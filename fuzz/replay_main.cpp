// Runs a fuzz target's entry point over saved inputs (files or folders of files), so the suite
// replays every corpus under the ordinary sanitizer build without libFuzzer.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {
int replay_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    fprintf(stderr, "cannot read %s\n", path.c_str());
    return 1;
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  return 0;
}

int replay(const std::string &path, int *count) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    fprintf(stderr, "missing %s\n", path.c_str());
    return 1;
  }
  if (!S_ISDIR(st.st_mode)) {
    ++*count;
    return replay_file(path);
  }
  DIR *dir = opendir(path.c_str());
  if (!dir) return 1;
  int failures = 0;
  while (dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    failures += replay(path + "/" + entry->d_name, count);
  }
  closedir(dir);
  return failures;
}
}  // namespace

int main(int argc, char **argv) {
  int count = 0;
  int failures = 0;
  for (int i = 1; i < argc; ++i) failures += replay(argv[i], &count);
  printf("replayed %d inputs\n", count);
  return failures == 0 && count > 0 ? 0 : 1;
}
