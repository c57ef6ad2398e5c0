// Threads the library starts mark themselves for their whole life, so that a
// host call made from a callback on one of them (which must not wait for
// that very thread) can be told apart from a call on a host thread.
#pragma once

class CLibraryThreadMark {
public:
    CLibraryThreadMark();
    ~CLibraryThreadMark();
    CLibraryThreadMark(const CLibraryThreadMark&) = delete;
    CLibraryThreadMark& operator=(const CLibraryThreadMark&) = delete;

private:
    bool m_was;
};

// True on a thread inside the scope of a CLibraryThreadMark.
bool IsLibraryThread();
