// The shared profile files of the AWS tools (~/.aws/config and ~/.aws/credentials): the INI
// reader, their sections, and one profile as the two files give it together.
#pragma once

#include <map>
#include <string>

namespace zolt::aws {

// "~" or "~/..." made absolute with the home folder.
std::string expand_home(const std::string& path);

// An INI file the way the AWS tools read it: section -> (lower-case key -> value). Comment
// lines start with '#' or ';'; lines indented deeper than the key before them continue its
// value (nested settings such as "s3 =") and are ignored here.
using IniSection = std::map<std::string, std::string>;
using IniFile = std::map<std::string, IniSection>;
IniFile parse_ini(const std::string& text);

// The section of that name, or nullptr.
const IniSection* section(const IniFile& ini, const std::string& name);
// The value of key in s ("" when s is nullptr or lacks it).
std::string value_of(const IniSection* s, const char* key);

struct LoadedFile {
    std::string path;
    bool found = false;
    IniFile ini;
};

struct ProfileFiles {
    LoadedFile creds, conf;
};

// Both files: AWS_SHARED_CREDENTIALS_FILE, else ~/.aws/credentials; AWS_CONFIG_FILE, else
// ~/.aws/config. A missing file reads as empty (found = false).
ProfileFiles load_profile_files();

// One profile as the AWS tools see it: the credentials file's section [NAME] over the config
// file's [profile NAME] (or [default] for "default").
struct Profile {
    std::string name;
    const IniSection* cred = nullptr;
    const IniSection* conf = nullptr;
    std::string cred_where, conf_where;  // "/home/u/.aws/credentials [vpn]", for texts

    std::string value(const char* key) const;
};

Profile profile_of(const ProfileFiles& f, const std::string& name);

// "profile \"NAME\"", as every failure names a profile.
std::string quoted(const std::string& profile);

}  // namespace zolt::aws
