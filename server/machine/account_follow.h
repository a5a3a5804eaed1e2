#pragma once
// The machine side's follower of an account folder: checkouts take the new names of their places and are pointed at
// them, new places of the account are cloned, checkouts of places the cloud no longer has go to the desktop trash,
// and loose folders and files become places on the cloud. Also the deletion of a whole account from the machine.
#include <memory>
#include <string>

#include "base/result.h"
#include "keeper/local_accounts.h"

namespace torvane {

// Makes the folder of the account folder a place on the cloud: a repository with a first commit, its id, the
// place made on the cloud, its remote and a push. Nothing while another task holds the folder's clone gate; a
// folder waits without a sign-in, and one whose upload failed is loose again for the next pass.
void makePlaceOf(const std::shared_ptr<LocalAccount>& account, const std::string& folder);
// Moves the file of the account folder into a new folder named after it without its extension; that folder's
// path, "" when either step failed.
std::string wrapLoose(const std::string& accountFolder, const std::string& name);
// The folder joined with the first free name among latinName of the name and its "-2", "-3" ... variants.
std::string freeName(const std::string& folder, const std::string& name);
// Deletes the whole account on the cloud with the typed name and the mailed code; on success the machine forgets
// it, and its folders stay as plain repositories.
Err closeAccount(const std::shared_ptr<LocalAccount>& account, const std::string& typed, const std::string& code);

// Puts the follower and the adopter in the keeper's hands. Called once as the machine side starts.
void startFollower();

}  // namespace torvane
