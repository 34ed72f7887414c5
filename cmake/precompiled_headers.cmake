# Precompiled headers: the heavy library headers that most of the agent's files include, compiled
# once per build and reused by every library (and, with the test framework, by every test binary).
option(SIGHTRA_PCH "Precompile the heavy library headers" ON)

set(SIGHTRA_PCH_HEADERS
  <functional> <map> <memory> <mutex> <string> <vector>
  <boost/json.hpp>
  <Poco/Data/Session.h> <Poco/Data/Statement.h>
  <Poco/Exception.h>
  <Poco/JSON/Array.h> <Poco/JSON/Object.h> <Poco/JSON/Parser.h>
  <Poco/Net/HTTPClientSession.h> <Poco/Net/HTTPRequest.h> <Poco/Net/HTTPResponse.h>
  <Poco/Net/HTTPServerRequest.h> <Poco/Net/HTTPServerResponse.h>
  <spdlog/spdlog.h>)

# A target that only holds the precompiled header, built with the same options as the engine.
function(sightra_pch_holder name)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp "")
  add_library(${name} OBJECT ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
  target_precompile_headers(${name} PRIVATE ${SIGHTRA_PCH_HEADERS})
endfunction()

# Makes `target` reuse the precompiled header of `holder`.
function(sightra_use_pch target holder)
  if(SIGHTRA_PCH)
    target_precompile_headers(${target} REUSE_FROM ${holder})
  endif()
endfunction()
