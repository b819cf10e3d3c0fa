#pragma once
// Link names: which are allowed, and which running links hold them. A name becomes part of a
// trace file's name and of a settings key, so it is kept to letters, digits, '_', '-' and '.'.

#include <string>

#include "win32/Win32.h"

// Null when name may name a link, else why not (for the refusal's trace line).
const WCHAR* LinkNameProblem(const std::wstring& name);

// Takes name for a running link; false when a running link has it already. Names are told
// apart without regard to case: the settings keys and, on Windows, the files they become are.
bool ClaimLinkName(const std::wstring& name);
// Gives a claimed name back.
void ReleaseLinkName(const std::wstring& name);

// The name as a trace line may show it: what is not printable ASCII becomes '?', and the text
// is cut after a little more than the longest name.
std::wstring PrintableLinkName(const std::wstring& name);
