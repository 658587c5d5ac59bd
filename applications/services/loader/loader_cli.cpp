/*
 * Turns one shell line into a request to the desktop or the loader. The entry point opens both
 * records and reads the first word: open hands the remaining text to the desktop, kill stops the
 * running application through the loader, and a missing or unknown word prints the usage. The
 * outcome reaches the user only as printed text, since no function here returns a status.
 */
#include "loader_cli.h"

#include <cstdio>

#include "desktop.h"
#include "loader.h"
#include "tavo_record.h"

namespace {

void loader_cli_print_usage() {
    printf("Usage:\r\n"
           "loader <cmd> <args>\r\n"
           "Cmd list:\r\n"
           "\topen <Application Name:string>\t - Open application by name\r\n"
           "\tkill\t - Kill the current application\r\n");
}

// The start only queues on the desktop, which shows a failure through the message application.
void loader_cli_open(Desktop* desktop, TavoString* args) {
    TavoString* name = tavo_string_alloc();
    // Reading the name also takes it off the front of args, so "My App" a.txt gives the name My
    // App and leaves a.txt. An empty quoted name counts as missing.
    if(!args_read_probably_quoted_string_and_trim(args, name) || tavo_string_empty(name)) {
        printf("No application provided\r\n");
    } else {
        tavo_string_trim(args, " \n\r\t");
        // What is left goes over as one unsplit string; when nothing is left, a null pointer goes
        // instead of an empty string.
        const char* app_args = tavo_string_empty(args) ? nullptr : tavo_string_get_cstr(args);
        if(!desktop_replace_current_app(desktop, tavo_string_get_cstr(name), app_args)) {
            printf("Failed to launch %s", tavo_string_get_cstr(name));
        }
    }
    tavo_string_free(name);
}

void loader_cli_kill(Loader* loader) {
    switch(loader_stop(loader)) {
    case LoaderStatusOk:
        printf("App stopped successfully\r\n");
        break;
    case LoaderStatusErrorAppNotRunning:
        printf("No app running\r\n");
        break;
    case LoaderStatusErrorInternal:
        printf("Failed to stop: update app to support signals\r\n");
        break;
    default:
        printf("Failed to stop: unexpected loader status");
        break;
    }
}

} // namespace

void loader_cli_command(PipeSide*, TavoString* args, void*) {
    auto* loader = static_cast<Loader*>(tavo_record_open(RECORD_LOADER));
    auto* desktop = static_cast<Desktop*>(tavo_record_open(RECORD_DESKTOP));
    TavoString* command = tavo_string_alloc();
    if(!args_read_string_and_trim(args, command)) {
        loader_cli_print_usage();
    } else if(tavo_string_equal_str(command, "open")) {
        loader_cli_open(desktop, args);
    } else if(tavo_string_equal_str(command, "kill")) {
        loader_cli_kill(loader);
    } else {
        loader_cli_print_usage();
    }
    tavo_string_free(command);
    tavo_record_close(RECORD_DESKTOP);
    tavo_record_close(RECORD_LOADER);
}
