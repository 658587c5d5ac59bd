zelkora_shell_command(update_cli_command NAME "update" STACK 2048 POSITION 11 FLAGS Default)
zelkora_start_hook(update_on_system_start POSITION 3)
