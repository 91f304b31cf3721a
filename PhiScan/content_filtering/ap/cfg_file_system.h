#pragma once

// The settings store: stands in for the container it wraps, answers typed queries on "cfg.txt"
// and publishes the module-wide settings when it is built.

#include <map>
#include <memory>
#include <string>
#include <variant>

#include "readable.h"
#include "settings.h"

namespace ap {

class CfgFileSystemI : public FileSystemI {
public:
    virtual double GetDouble(const std::string& key) = 0;
    virtual std::string GetString(const std::string& key) = 0;
};

class CfgFileSystemImpl : public CfgFileSystemI {
public:
    using Value = std::variant<double, std::string>;

    // Parses the wrapped system's "cfg.txt" and publishes the settings; ap::Error on a bad entry.
    explicit CfgFileSystemImpl(std::shared_ptr<FileSystemI> wrapped);

    std::shared_ptr<ReadableFileI> OpenEntry(const std::string& name) override { return wrapped_->OpenEntry(name); }
    void ForEachEntry(const std::function<void(const std::string&)>& callback) override {
        wrapped_->ForEachEntry(callback);
    }
    double GetDouble(const std::string& key) override;
    std::string GetString(const std::string& key) override;

    static std::string ReadEntryText(FileSystemI& files, const std::string& name);
    // The typed record the known keys make over the defaults; the map is left as it is.
    static Settings ApplyKnownKeys(const std::map<std::string, Value>& values);

private:
    void Parse(const std::string& text);
    // `text` is the whole file, for the message of a bad number.
    void ParseEntry(const std::string& entry, const std::string& text);
    static std::string SetStringValue(const std::string& value);

    std::shared_ptr<FileSystemI> wrapped_;
    std::map<std::string, Value> values_;
};

std::shared_ptr<CfgFileSystemImpl> CreateCfgFileSystem(std::shared_ptr<FileSystemI> files);

}  // namespace ap
