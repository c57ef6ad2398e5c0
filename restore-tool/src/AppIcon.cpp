#include "AppIcon.h"

#include <cstddef>

#include <wx/image.h>
#include <wx/imagpng.h>
#include <wx/mstream.h>

namespace restoretool {

namespace {

struct EmbeddedIcon {
    const unsigned char* bytes;
    size_t size;
};

#include "AppIconData.inc"

}  // namespace

const wxIconBundle& AppIcons() {
    // Made once, on the main thread, when the first window asks.
    static const wxIconBundle icons = [] {
        if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr) wxImage::AddHandler(new wxPNGHandler);  // owned by wx
        wxIconBundle bundle;
        for (const EmbeddedIcon& icon : kIcons) {
            wxMemoryInputStream stream(icon.bytes, icon.size);
            const wxImage image(stream, wxBITMAP_TYPE_PNG);
            if (!image.IsOk()) continue;
            wxIcon made;
            made.CopyFromBitmap(wxBitmap(image));
            bundle.AddIcon(made);
        }
        return bundle;
    }();
    return icons;
}

}  // namespace restoretool
