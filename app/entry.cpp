/*
 * Hands the process arguments to zorvel_main and returns its result.
 */
#include "app/main.h"

int main(int argc, char** argv) { return zorvel::zorvel_main(argc, argv); }
