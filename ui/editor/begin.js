// The annotation editor: the image on a canvas, annotations as plain records in
// image pixels, an undo history, and outputs sent to the native side as raw RGBA.
//
// Its files in ui/editor/ are joined in the order of modules.txt into one
// script when the program is built (the page loads one /editor.js), so they
// share the scope of this one function; the last file closes it.
(() => {
'use strict';
