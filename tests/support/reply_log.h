#pragma once

#include <string>

namespace quorbal::Testing {

// Appends one exchange with the agent, as a JSON line, to the file named by SIGHTRA_REPLY_LOG; nothing
// when the variable is unset. The lines are checked against the local API's description after the run.
void recordAgentReply(const std::string& request, int status, const std::string& contentType,
                      const std::string& body);

}  // namespace quorbal::Testing
