/*
 * Hands the command line to filecourier::Main and returns its result as exit status.
 */
#include "app/app.h"

int main(int argc, char** argv) { return filecourier::Main(argc, argv); }
