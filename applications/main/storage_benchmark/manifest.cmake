# The card's throughput, measured once into the log.
zelkora_application(storage_benchmark TABLE APPS NAME "StorageBenchmark" APPID "storage_benchmark" STACK 4096 POSITION 12)
