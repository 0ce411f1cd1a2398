// A scratch directory of real files for a test, removed with everything in
// it when the test ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

struct scratch_dir {
    std::string path;

    scratch_dir()
    {
        char name[] = "/tmp/solkav-test-XXXXXX";
        if (mkdtemp(name) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path = name;
    }
    ~scratch_dir() { std::filesystem::remove_all(path); }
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
