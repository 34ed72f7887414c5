#include "agent_shell.h"

int main() {
    return quorbal::main_function();
}
