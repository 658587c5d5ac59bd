zelkora_shell_command(crypto_backup_client_command NAME "crypto_backup" STACK 4096 POSITION 6)
