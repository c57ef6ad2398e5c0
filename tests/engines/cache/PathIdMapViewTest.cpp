// The cache's view of the path-to-id map reaches the same entries as the
// drives, under the map's key folding.
#include <gtest/gtest.h>

#include "engines/cache/PathIdMapView.h"

TEST(PathIdMapView, CachePathsReachTheDrivesEntries) {
    CPathIdMap map;
    CPathIdMapView view(map);
    IPathIdMap& cache = view;
    cache.Set("/Docs/\xc3\x84rger.TXT", "id-1");
    EXPECT_EQ(map.Get(u"/docs/\u00c4rger.txt"), "id-1");
    map.Set(u"/Photos/\U0001F600.jpg", "id-2");
    EXPECT_EQ(cache.Get("/photos/\xf0\x9f\x98\x80.JPG"), "id-2");
    EXPECT_EQ(cache.Get("/docs/\xc3\xa4rger.txt"), "");  // not an A-Z letter

    // Not UTF-8: no id, and nothing stored under a mangled key.
    cache.Set("/bad\xff", "id-3");
    EXPECT_EQ(cache.Get("/bad\xff"), "");
    std::u16string path;
    EXPECT_FALSE(map.FindPathById("id-3", path));
}
