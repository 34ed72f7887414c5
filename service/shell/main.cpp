/*
 * Hands the command line to the agent and returns its exit code.
 */
#include "agent_shell.h"

int main(int argc, char** argv) {
    return quorbal::main_function(argc, argv);
}
