/*
 * Maps an account name to its files under the repositories root and reads the short texts kept
 * there. The path builders answer "" for a name validName refuses, and the readers test for that
 * before touching the disk.
 */
#include "places/account_files.h"

#include <sys/stat.h>

#include "base/text/strings.h"
#include "places/indexes.h"
#include "places/names.h"
#include "places/repos.h"
#include "places/walks.h"

namespace torvane {

std::string accountFile(const std::string& name) {
  if (!validName(name)) return "";
  return reposRoot() + "/.users/" + name;
}

bool accountExists(const std::string& name) {
  std::string f = accountFile(name);
  struct stat st {};
  return !f.empty() && stat(f.c_str(), &st) == 0;
}

std::string emailOf(const std::string& name) {
  std::string f = accountFile(name);
  // Without the empty test, a refused name would read ".email" in the working directory.
  return f.empty() ? "" : fileText(f + ".email");
}

std::string mailOf(const std::string& person) {
  // An address comes back without a check that an account has it.
  if (isEmail(person)) return lowerEmail(person);
  return emailOf(person);
}

std::string nameFile(const std::string& name) { return validName(name) ? reposRoot() + "/" + name + "/.name" : ""; }

std::string fullNameOf(const std::string& name) {
  std::string f = nameFile(name);
  return f.empty() ? "" : fileText(f);
}

std::string knownAs(const std::string& name) {
  std::string full = fullNameOf(name);
  return full.empty() ? name : full;
}

std::string avatarFile(const std::string& name) { return validName(name) ? reposRoot() + "/" + name + "/.avatar" : ""; }

}  // namespace torvane
