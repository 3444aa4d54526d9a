/*
 * Hands the collected command line to RunHubMain and exits with its result.
 */
#include "hub/entry.h"
#include "platform/sys.h"

int main(int argc, char** argv) { return lv::hub::RunHubMain(lv::sys::CommandLineArgs(argc, argv)); }
