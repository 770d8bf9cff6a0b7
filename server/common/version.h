// The version of this build. The build passes KOVIRA_VERSION from the project
// version in CMakeLists.txt, the one place it is written; it is a string
// literal, so that fixed texts can be joined to it at compile time.
#pragma once

#ifndef KOVIRA_VERSION
#error "KOVIRA_VERSION is defined by the build from the project version"
#endif
