#pragma once

#include <string>
#include <vector>

#include <Poco/Data/Session.h>

namespace quorbal::Testing {

// "<folder>/service.db" with the agent's whole schema applied.
Poco::Data::Session openMigratedDatabase(const std::string& folder);

// Each row of the query as its columns joined with "|" (NULL as "NULL").
std::vector<std::string> queryRows(Poco::Data::Session& session, const std::string& sql);

}  // namespace quorbal::Testing
