/*
 * Lets g_autoptr(FT_FaceRec) release a FreeType face at scope exit.
 */
#pragma once

#include <ft2build.h>
#include FT_FREETYPE_H
#include <glib.h>

static inline void vb_ft_done_face(FT_FaceRec *face)
{
    FT_Done_Face(face);
}
G_DEFINE_AUTOPTR_CLEANUP_FUNC(FT_FaceRec, vb_ft_done_face)
