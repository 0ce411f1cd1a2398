// A scratch directory of real files for a test, removed with everything in
// it when the test ends. It is made under TMPDIR (/tmp when that is unset
// or empty), readable by its owner alone.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

struct scratch_dir {
    std::string path;

    scratch_dir()
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string name = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
        while (name.size() > 1 && name.back() == '/')
            name.pop_back();
        name += "/solkav-test-XXXXXX";
        if (mkdtemp(name.data()) == nullptr)
            throw std::system_error(errno, std::generic_category(), "mkdtemp " + name);
        path = name;
    }
    ~scratch_dir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;

    std::string at(const std::string& name) const { return path + "/" + name; }

    // Writes a file of exactly these bytes; returns its full name.
    std::string write(const std::string& name, const std::string& bytes) const
    {
        std::ofstream f(at(name), std::ios::binary);
        f << bytes;
        return at(name);
    }

    std::string read(const std::string& name) const
    {
        std::ifstream f(at(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
};
