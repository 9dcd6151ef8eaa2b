// The pages of the home window, each declared beside the state it keeps between frames: the
// home window's frame (`home`), the connect card (`connect_form`), the saved computers
// (`saved_computers`), the Recordings page (`recordings_page`) and the Settings column
// (`settings_page`) with its AI and knowledge sections (`ai_settings`, `knowledge_settings`).
// The App holds each page's state and draws the pages during its update.
#pragma once

#include "app/ai_settings.h"
#include "app/connect_form.h"
#include "app/home.h"
#include "app/knowledge_settings.h"
#include "app/recordings_page.h"
#include "app/saved_computers.h"
#include "app/settings_page.h"
