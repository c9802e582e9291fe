// The role's FILE, made ready before the line opens, so that a bad name fails at once.
#pragma once

#include <string>

#include "roles.h"

// Reads the FILE of a sending role into job.input (cut or refused beyond the role's largest
// size), or checks that a receiving role can create it. False with a message in error
// otherwise.
bool role_file_prepare(role_job& job, std::string& error);
