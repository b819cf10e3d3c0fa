#pragma once
// The open links by handle. A handle is a number, never given out twice in a process's life, so
// a closed or made-up handle is refused and never reaches another link.

#include <memory>

#include "Link.h"

namespace printerlink {

pl_link* AddLink(std::shared_ptr<Link> link);
// The link of an open handle, or null.
std::shared_ptr<Link> FindLink(const pl_link* handle);
// Takes the handle out of the table: the link of an open handle, or null.
std::shared_ptr<Link> RemoveLink(const pl_link* handle);

}  // namespace printerlink
