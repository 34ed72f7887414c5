// Configuration values as a configuration upload or set_config brings them: conversion, save, reload.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <unistd.h>

#include <Poco/Data/Session.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "agent_migrations.h"
#include "config_cipher.h"
#include "config_store.h"
#include "database.h"
#include "migration_runner.h"

using namespace quorbal::Engine::Test;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const ConfigCipher cipher("fuzzing passphrase of 32 chars..");

    // One (value, type) pair, split at the first NUL.
    const size_t cut = text.find('\0');
    if (cut != std::string::npos) toTypedValue(text.substr(cut + 1), text.substr(0, cut), cipher);

    Poco::JSON::Object::Ptr values;
    try {
        const Poco::Dynamic::Var parsed = Poco::JSON::Parser().parse(text);
        if (parsed.type() != typeid(Poco::JSON::Object::Ptr)) return 0;
        values = parsed.extract<Poco::JSON::Object::Ptr>();
    } catch (const Poco::Exception&) {
        return 0;
    }
    // A fresh database file each time (the agent's database keeps a write-ahead log, which needs a file),
    // so that runs do not pile up rows.
    static const std::string path = "/tmp/fuzz_config_save_" + std::to_string(getpid()) + ".db";
    for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
    Poco::Data::Session session = openDatabase(path);
    MigrationRunner runner(session);
    addAgentMigrations(runner, "/nonexistent/images/", "127.0.0.1");
    runner.run();
    std::mutex storeMutex;
    ConfigMap config = loadConfiguration(session, cipher);
    try {
        saveConfiguration(*values, storeMutex, session, cipher, config);
    } catch (const Poco::Exception&) {
        return 0;
    } catch (const std::exception&) {
        return 0;
    }
    // What was saved comes back on the next start; a row without a key is skipped by every load.
    const ConfigMap reloaded = loadConfiguration(session, cipher);
    for (const auto& name : values->getNames()) {
        if (!name.empty() && reloaded.count(name) == 0) __builtin_trap();
    }
    return 0;
}
