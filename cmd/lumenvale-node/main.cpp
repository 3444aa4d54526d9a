/*
 * Hands the collected command line to RunNodeMain and exits with its result.
 */
#include "node/entry.h"
#include "platform/sys.h"

int main(int argc, char** argv) { return lv::node::RunNodeMain(lv::sys::CommandLineArgs(argc, argv)); }
