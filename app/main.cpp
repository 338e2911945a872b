// Entry of the zkaccess program.
#include "app/CommandApp.h"

int main(int argc, char** argv) {
  u32 status;
  {
    COMMAND_APP app(argc > 0 && argv[0] ? argv[0] : "");
    status = app.RunCommandLine(argc, argv);
  }
  // Linux keeps 8 bits of the exit status; the full code is on the console and in
  // the error file.
  return status < 255 ? static_cast<int>(status) : 255;
}
