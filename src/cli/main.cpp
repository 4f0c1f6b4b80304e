#include <cstdio>
#include <cstring>

namespace {

const char kUsage[] =
    "usage: velquor-cli [--home DIR] [-a USER] COMMAND ...\n"
    "\n"
    "Velquor keeps your files in a mailbox of your e-mail account.\n"
    "The commands that move files come with the sync engine; this build knows:\n"
    "  --help    show this text\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    fputs(kUsage, stdout);
    return 0;
  }
  fputs(kUsage, stderr);
  return 2;
}
