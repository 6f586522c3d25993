// Entry point of the updater program.
#include "updater/updater.h"

int main(int argc, char** argv) { return oxn::UpdaterMain(argc, argv); }
