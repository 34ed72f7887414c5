/*
 * Runs an s3rver under node as a child process with its own data folder, and learns its port from
 * the child's output. The constructor returns only after the server has announced that it listens,
 * so the endpoint can be used at once.
 */
#include "s3rver_process.h"

#include <stdexcept>

#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>

#include "temp_home.h"

namespace quorbal::Testing {

S3rverProcess::S3rverProcess(const std::string& bucket) : bucket_(bucket) {
    const std::string script = std::string(SIGHTRA_SOURCE_DIR) + "/tests/peers/node_modules/s3rver/bin/s3rver.js";
    directory_ = makeScratchFolder("s3rver");
    // Port 0: s3rver binds a free port and names it on its one line of output, so parallel tests never race.
    const Poco::Process::Args args{script,         "--address", "127.0.0.1",         "--port", "0",
                                   "--directory",  directory_,  "--configure-bucket", bucket,   "--silent"};
    output_ = std::make_unique<Poco::Pipe>();
    process_ = std::make_unique<Poco::ProcessHandle>(Poco::Process::launch("node", args, nullptr, output_.get(), nullptr));

    Poco::PipeInputStream lines(*output_);
    const std::string marker = "S3rver listening on ";
    std::string line;
    // This blocks until a line arrives; the loop ends without a port when the child closes its
    // output, for example by exiting.
    while (std::getline(lines, line)) {
        const size_t at = line.find(marker);
        if (at == std::string::npos) continue;
        // The port follows the last colon: an address ending in ":41234" gives 41234.
        port_ = static_cast<std::uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
        return;
    }
    Poco::Process::kill(*process_);
    process_->wait();
    // The destructor does not run after a throw here, so the child and its folder are cleaned up
    // first.
    removeTree(directory_);
    throw std::runtime_error("s3rver did not start (is node installed and tests/peers set up with npm ci?): " +
                             script);
}

S3rverProcess::~S3rverProcess() {
    try {
        Poco::Process::kill(*process_);
        process_->wait();
    } catch (...) {
        // Already gone.
    }
    // The folder goes after the wait, when the child no longer writes into it.
    removeTree(directory_);
}

std::string S3rverProcess::endpoint() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

}  // namespace quorbal::Testing
