zelkora_shell_command(other_list_command NAME "list" STACK 2048 POSITION 5)
