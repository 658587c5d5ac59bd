zelkora_service(early_srv NAME "EarlySrv" APPID "early" STACK 8192 POSITION 0)
zelkora_application(menu_app TABLE SYSTEM_APPS NAME "Menu" APPID "menu" STACK 2048 POSITION 0
  FLAGS InsomniaSafe)
zelkora_start_hook(early_on_system_start POSITION 0)
zelkora_shell_command(help_command NAME "help" STACK 1024 POSITION 1
  FLAGS UseShellThread ParallelSafe)
zelkora_shell_command(list_command NAME "list" STACK 2048 POSITION 0)
