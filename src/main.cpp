// The program's entry point: the end signals are caught before anything
// else, the command line is recorded, the process is made ready for threads,
// and run() does the rest.

#include "platform/system.h"
#include "shell/startup.h"

int main(int argc, char** argv) {
    tolvek::catch_process_signals();
    tolvek::set_command_line(argc, argv);
    tolvek::prepare_process();
    tolvek::run();
    return 0;
}
