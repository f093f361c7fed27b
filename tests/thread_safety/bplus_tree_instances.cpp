// Compiled only by the thread-safety check (KRUNE_THREAD_SAFETY_CHECK): the
// analysis sees a template's members only where they are instantiated, and
// the libraries call only some of the B+ tree's. These explicit
// instantiations give it all of them (Batch with its tree), for both key
// types the index uses.

#include <cstdint>
#include <string>

#include "index/bplus_tree.hpp"
#include "index/index_node.hpp"

template class BPlusTree<int64_t, IndexNode>;
template class BPlusTree<std::string, IndexNode>;
